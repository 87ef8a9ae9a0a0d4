"""Python peers, one small job each, as a user would write them with stock
settings: `python3 pypeers.py NAME IN OUT [ARGS...]`. Each imports only the
libraries its job uses, so that the timed process pays for those alone."""

import sys


def save(image, dst):
    """Stock settings, except that a black-and-white TIFF is Group 4, the
    kind bmpfx-cli writes (Pillow's default would be uncompressed)."""
    if image.mode == "1" and dst.lower().endswith((".tif", ".tiff")):
        image.save(dst, compression="group4")
    else:
        image.save(dst)


def pillow_roundtrip(src, dst):
    from PIL import Image

    Image.open(src).save(dst)


def opencv_roundtrip(src, dst):
    import cv2

    cv2.imwrite(dst, cv2.imread(src, cv2.IMREAD_UNCHANGED))


def numpy_threshold(src, dst, t):
    import numpy as np
    from PIL import Image

    rgb = np.asarray(Image.open(src).convert("RGB"))
    save(Image.fromarray(rgb.min(axis=2) > int(t)), dst)  # a bool array becomes a 1-bit image


def pillow_threshold(src, dst, t):
    from PIL import Image, ImageChops

    r, g, b = Image.open(src).convert("RGB").split()
    low = ImageChops.darker(ImageChops.darker(r, g), b)
    t = int(t)
    save(low.point([255 if v > t else 0 for v in range(256)], "1"), dst)


def opencv_threshold(src, dst, t):
    import cv2

    b, g, r = cv2.split(cv2.imread(src, cv2.IMREAD_COLOR))
    low = cv2.min(cv2.min(b, g), r)
    _, mask = cv2.threshold(low, int(t), 255, cv2.THRESH_BINARY)  # 255 where low > t
    cv2.imwrite(dst, mask)


def pillow_rotate(src, dst, angle):
    from PIL import Image

    # Pillow turns anticlockwise for positive angles.
    Image.open(src).rotate(-int(angle), resample=Image.NEAREST, expand=True).save(dst)


def opencv_rotate90(src, dst):
    import cv2

    cv2.imwrite(dst, cv2.rotate(cv2.imread(src, cv2.IMREAD_UNCHANGED), cv2.ROTATE_90_CLOCKWISE))


def opencv_rotate(src, dst, angle, tw, th):
    import math

    import cv2
    import numpy as np

    img = cv2.imread(src, cv2.IMREAD_UNCHANGED)
    h, w = img.shape[:2]
    tw, th = int(tw), int(th)
    t = math.radians(int(angle))
    c, s = math.cos(t), math.sin(t)
    # Output pixel (u, v) -> source (x, y), pixel centres at integers, each
    # picture turned about its own centre; OpenCV rounds to the nearest pixel.
    m = np.array([[c, s, (w - 1) / 2 - c * (tw - 1) / 2 - s * (th - 1) / 2],
                  [-s, c, (h - 1) / 2 + s * (tw - 1) / 2 - c * (th - 1) / 2]])
    out = cv2.warpAffine(img, m, (tw, th), flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    cv2.imwrite(dst, out)


PEERS = {
    "pillow-roundtrip": pillow_roundtrip,
    "opencv-roundtrip": opencv_roundtrip,
    "numpy-threshold": numpy_threshold,
    "pillow-threshold": pillow_threshold,
    "opencv-threshold": opencv_threshold,
    "pillow-rotate": pillow_rotate,
    "opencv-rotate90": opencv_rotate90,
    "opencv-rotate": opencv_rotate,
}

if __name__ == "__main__":
    PEERS[sys.argv[1]](*sys.argv[2:])
