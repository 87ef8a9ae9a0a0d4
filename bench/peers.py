"""The commands the benchmark times: bmpfx-cli, its floors and the peers a
user would pick instead, per job. Shared by bench.py and check_peers.py so
that the checked command is the timed one.

Each command is a whole process. Python peers run as
`/usr/bin/python3 pypeers.py NAME IN OUT ...` and import only what they use.
"""

import os
import shutil
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, where python3-pil/-numpy/-opencv live
PYPEERS = os.path.join(HERE, "pypeers.py")

JOBS = ("roundtrip", "threshold", "rotate90", "rotate30")
JOB_TITLES = {
    "roundtrip": "load + save BMP",
    "threshold": "threshold min(R,G,B) > 128 -> 1-bit BMP",
    "rotate90": "rotate 90 deg clockwise",
    "rotate30": "rotate 30 deg clockwise, nearest, exact canvas",
}
THRESHOLD = 128
CAT = "floor: cat IN > OUT"
PLAIN_C = "plain C, one pass"


@dataclass
class Command:
    name: str  # as shown in the tables
    kind: str  # "bmpfx", "floor", "yardstick" or "peer"
    argv: list  # run without a shell unless shell is set
    output: str  # the file the job produces (checked, deleted between runs)
    extra: list = field(default_factory=list)  # scratch files, deleted between runs
    note: str = ""  # what differs from bmpfx's job by design
    needs: str = ""  # executable that must exist, for a clear "missing"
    shell: bool = False

    def missing(self):
        if not self.needs:
            return None
        if os.path.isabs(self.needs):
            return None if os.access(self.needs, os.X_OK) else self.needs
        return None if shutil.which(self.needs) else self.needs


def rotated_size(width, height, angle):
    """TW x TH as bmpfx computes them (extended precision, half to even)."""
    import numpy as np

    ld = np.longdouble
    pi = (ld(0xC90FDAA2) * ld(2.0) ** 32 + ld(0x2168C235)) * ld(2.0) ** -62
    theta = (ld(angle) * pi) / ld(180)
    c, s = np.cos(theta), np.sin(theta)
    tw = np.rint(abs(ld(width) * c) + abs(ld(height) * -s))
    th = np.rint(abs(ld(width) * s) + abs(ld(height) * c))
    return int(tw), int(th)


def _py(name, *args):
    return [PYTHON, PYPEERS, name, *map(str, args)]


def commands(job, src, tmp, width, height, cli, floor_exe=None, extra=False):
    """All commands for `job` on the picture `src` (width x height), writing
    into the folder `tmp`. `cli` is the bmpfx-cli path, `floor_exe` the
    compiled floor.c (None leaves its plain C program out). `extra` adds the commands that do
    a different job from bmpfx's on purpose (the peers' own rotate at 30 deg,
    which blends pixels)."""

    if job not in JOBS:
        raise ValueError(job)

    def out(tag, ext="bmp"):
        return os.path.join(tmp, f"out-{job}-{tag}.{ext}")

    cmds = []
    o = out("cat")
    cmds.append(Command(CAT, "floor", ["sh", "-c", f"cat '{src}' > '{o}'"], o))
    if floor_exe:
        o = out("floorc")
        cmds.append(Command(PLAIN_C, "yardstick", [floor_exe, job, src, o], o, needs=floor_exe))

    ops = {
        "roundtrip": [],
        "threshold": ["--threshold", str(THRESHOLD)],
        "rotate90": ["--rotate", "90"],
        "rotate30": ["--rotate", "30"],
    }[job]
    o = out("bmpfx")
    cmds.append(Command("bmpfx-cli", "bmpfx", [cli, src, *ops, "-o", o], o, needs=cli))

    def peer(name, argv, tag, note="", needs="", extra=(), shell=False):
        o = out(tag)
        argv = [a.replace("{OUT}", o) for a in argv] if not shell else argv.replace("{OUT}", o)
        cmds.append(Command(name, "peer", argv, o, list(extra), note, needs, shell))

    tw, th = rotated_size(width, height, 30)
    if job == "roundtrip":
        peer("Pillow", _py("pillow-roundtrip", src, "{OUT}"), "pillow", needs=PYTHON)
        peer("OpenCV", _py("opencv-roundtrip", src, "{OUT}"), "opencv", needs=PYTHON)
        peer("libvips (vips copy)", ["vips", "copy", src, "{OUT}"], "vips", needs="vips",
             note="vips has no BMP codec of its own: loads and saves BMP through ImageMagick")
        peer("ImageMagick", ["convert", src, "BMP3:{OUT}"], "im", needs="convert")
        peer("GraphicsMagick", ["gm", "convert", src, "BMP3:{OUT}"], "gm", needs="gm")
    elif job == "threshold":
        t = THRESHOLD
        q16 = t * 257  # 8-bit level t in the 16-bit quantum both Magicks use
        peer("numpy + Pillow I/O", _py("numpy-threshold", src, "{OUT}", t), "numpy", needs=PYTHON)
        peer("Pillow (split, darker, point)", _py("pillow-threshold", src, "{OUT}", t), "pillow",
             needs=PYTHON)
        peer("OpenCV", _py("opencv-threshold", src, "{OUT}", t), "opencv", needs=PYTHON,
             note="writes an 8-bit grey BMP: OpenCV cannot write 1-bit BMP")
        v1, v2 = out("vips-more", "v"), out("vips-and", "v")
        peer("libvips (relational_const, bandbool, magicksave)",
             f"vips relational_const '{src}' '{v1}' more {t} && vips bandbool '{v1}' '{v2}' and"
             f" && vips magicksave '{v2}' '{{OUT}}' --format bmp --bitdepth 1",
             "vips", needs="vips", extra=[v1, v2], shell=True,
             note="three vips processes through .v files; BMP through ImageMagick")
        peer("ImageMagick (-separate -evaluate-sequence min)",
             ["convert", src, "-separate", "-evaluate-sequence", "min", "-threshold", str(q16),
              "-type", "bilevel", "BMP3:{OUT}"], "im", needs="convert")
        peer("GraphicsMagick (-operator Threshold, gray, -threshold)",
             ["gm", "convert", src, *[a for ch in ("Red", "Green", "Blue")
                                       for a in ("-operator", ch, "Threshold", str(q16))],
              "-colorspace", "gray",
              "-threshold", str(65535 - 256), "-type", "bilevel", "BMP3:{OUT}"], "gm", needs="gm",
             note="no min over channels here: each channel is thresholded, and a pixel is white "
                  "when the grey level of the three is full")
    elif job == "rotate90":
        peer("Pillow (rotate -90 expand)", _py("pillow-rotate", src, "{OUT}", 90), "pillow",
             needs=PYTHON)
        peer("OpenCV (cv2.rotate)", _py("opencv-rotate90", src, "{OUT}"), "opencv", needs=PYTHON)
        peer("libvips (vips rot d90)", ["vips", "rot", src, "{OUT}", "d90"], "vips", needs="vips")
        peer("ImageMagick (-rotate 90)", ["convert", src, "-rotate", "90", "BMP3:{OUT}"], "im",
             needs="convert")
        peer("GraphicsMagick (-rotate 90)", ["gm", "convert", src, "-rotate", "90", "BMP3:{OUT}"],
             "gm", needs="gm")
    elif job == "rotate30":
        peer("OpenCV (warpAffine nearest)", _py("opencv-rotate", src, "{OUT}", 30, tw, th),
             "opencv", needs=PYTHON)
        peer("Pillow (rotate -30 expand NEAREST)", _py("pillow-rotate", src, "{OUT}", 30),
             "pillow", needs=PYTHON)
        c, s = _cos_sin(30)
        # vips maps input to output, X = a(x + idx) + b(y + idy) + odx, and
        # takes output pixel u at X = u and the input pixel floor(x); these
        # offsets put the centres of both pictures on each other.
        peer("libvips (vips affine nearest)",
             ["vips", "affine", src, "{OUT}", f"{c!r} {-s!r} {s!r} {c!r}", "--interpolate", "nearest",
              "--oarea", f"0 0 {tw} {th}", "--idx", str(-width / 2), "--idy", str(-height / 2),
              "--odx", str(tw / 2 - 0.5), "--ody", str(th / 2 - 0.5)], "vips", needs="vips")
        peer("ImageMagick (-distort SRT, point)",
             ["convert", src, "-virtual-pixel", "black", "-interpolate", "nearest-neighbor",
              "-filter", "point", "-define", f"distort:viewport={tw}x{th}+0+0", "-distort", "SRT",
              f"{width / 2},{height / 2} 1 30 {tw / 2},{th / 2}", "+repage", "BMP3:{OUT}"],
             "im-distort", needs="convert")
    if job == "rotate30" and extra:
        peer("ImageMagick (-rotate 30)",
             ["convert", src, "-background", "black", "-rotate", "30", "+repage", "BMP3:{OUT}"],
             "im-rotate", needs="convert",
             note="shears and blends pixels")
        peer("GraphicsMagick (-rotate 30)",
             ["gm", "convert", src, "-background", "black", "-rotate", "30", "+repage", "BMP3:{OUT}"],
             "gm-rotate", needs="gm", note="shears and blends pixels")
    return cmds


def _cos_sin(angle):
    import math

    t = math.radians(angle)
    return math.cos(t), math.sin(t)
