"""Test pictures for the benchmark: made on the fly, never committed."""

import struct

import numpy as np


def write_bmp24(path, rgb):
    """Writes an H x W x 3 uint8 RGB array (top row first) as a bottom-up
    24-bit BMP with a 40-byte header."""
    h, w = rgb.shape[:2]
    stride = (w * 3 + 3) & ~3
    rows = np.zeros((h, stride), np.uint8)
    rows[:, : w * 3] = rgb[::-1, :, ::-1].reshape(h, w * 3)
    size = 54 + stride * h
    header = struct.pack("<2sIHHI", b"BM", size, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header)
        rows.tofile(f)


def big_picture(width, height, seed=1):
    """Gradients, a few discs and noise: every byte varies, nothing is flat."""
    rng = np.random.default_rng(seed)
    x = np.arange(width, dtype=np.uint32)[None, :]
    y = np.arange(height, dtype=np.uint32)[:, None]
    rgb = np.empty((height, width, 3), np.uint8)
    rgb[..., 0] = (x * 255 // max(width - 1, 1)).astype(np.uint8)
    rgb[..., 1] = (y * 255 // max(height - 1, 1)).astype(np.uint8)
    rgb[..., 2] = ((x + y) >> 3).astype(np.uint8)
    for cx, cy, r, colour in ((0.3, 0.4, 0.2, (250, 30, 120)), (0.7, 0.6, 0.15, (20, 200, 240))):
        cx, cy, r = int(cx * width), int(cy * height), int(r * min(width, height))
        y0, y1, x0, x1 = max(cy - r, 0), min(cy + r, height), max(cx - r, 0), min(cx + r, width)
        yy, xx = np.ogrid[y0:y1, x0:x1]
        rgb[y0:y1, x0:x1][(xx - cx) ** 2 + (yy - cy) ** 2 < r * r] = colour
    rgb += rng.integers(0, 32, size=rgb.shape, dtype=np.uint8)  # wraps: sharp edges too
    return rgb


SMALL_SIZE = (1201, 803)  # odd width: padded rows


def small_picture(width=SMALL_SIZE[0], height=SMALL_SIZE[1], seed=2):
    """Random noise, so that any pixel taken from the wrong place shows; half
    the components sit right around the threshold 128."""
    rng = np.random.default_rng(seed)
    rgb = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    near = rng.random((height, width, 3)) < 0.5
    rgb[near] = rng.integers(125, 132, size=int(near.sum()), dtype=np.uint8)
    return rgb
