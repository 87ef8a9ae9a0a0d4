#!/usr/bin/python3
"""Quality and speed of --threshold adaptive and --dither beside their peers.

    binarize.py --cli BMPFX_CLI --lept BINARIZE_LEPT --real DIR --rendered DIR
                --scratch DIR [--quality] [--speed] [--dither] [--rounds N]

Quality: every method binarizes every page of each folder (NAME.png beside
NAME-gt.png) into the scratch folder, and ../shared/scan/metrics.py scores
the result; the table gives the mean F-measure, PSNR and DRD per folder.
Speed: medians of interleaved rounds. bmpfx-cli, ImageMagick and the
Leptonica program are whole processes; the Python peers run inside this
already started Python (read, binarize, write a 1-bit PNG), so they pay no
start-up. Run by bench/binarize, which installs the peers and builds the
programs.
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "shared", "scan"))
import metrics  # noqa: E402

ARGS = None
MAGICK = "/usr/bin/convert-im6.q16" if os.path.exists("/usr/bin/convert-im6.q16") else "/usr/bin/convert"


def grey(src):
    """The peers' usual grey: the luminance Pillow (ITU-R 601) gives."""
    return np.asarray(Image.open(src).convert("L"))


def save_ink(white, dst):
    Image.fromarray(white).save(dst)  # a bool array: a 1-bit PNG


# ---- the methods: each makes dst, a 1-bit PNG with text black ----------------

def ours(src, dst):
    subprocess.run([ARGS.cli, "-q", src, "--threshold", "adaptive", "-o", dst], check=True)


def ours_global_otsu(src, dst):
    subprocess.run([ARGS.cli, "-q", src, "--threshold", "auto", "-o", dst], check=True)


def otsu(src, dst):
    from skimage.filters import threshold_otsu
    g = grey(src)
    save_ink(g > threshold_otsu(g), dst)


def sk_sauvola(window):
    def run(src, dst):
        from skimage.filters import threshold_sauvola
        g = grey(src)
        save_ink(g > threshold_sauvola(g, window_size=window, k=0.2), dst)
    return run


def sk_niblack(src, dst):
    from skimage.filters import threshold_niblack
    g = grey(src)
    save_ink(g > threshold_niblack(g, window_size=25, k=0.8), dst)


def sk_niblack_paper(src, dst):
    """Niblack's own k for dark text."""
    from skimage.filters import threshold_niblack
    g = grey(src)
    save_ink(g > threshold_niblack(g, window_size=25, k=-0.2), dst)


def cv_gaussian_doc(src, dst):
    """A larger block and offset, as often used for document pages."""
    import cv2
    g = cv2.imread(src, cv2.IMREAD_GRAYSCALE)
    save_ink(cv2.adaptiveThreshold(g, 255, cv2.ADAPTIVE_THRESH_GAUSSIAN_C, cv2.THRESH_BINARY, 31, 10) > 0, dst)


def cv_gaussian(src, dst):
    import cv2
    g = cv2.imread(src, cv2.IMREAD_GRAYSCALE)
    save_ink(cv2.adaptiveThreshold(g, 255, cv2.ADAPTIVE_THRESH_GAUSSIAN_C, cv2.THRESH_BINARY, 11, 2) > 0, dst)


def magick_lat(src, dst):
    subprocess.run([MAGICK, src, "-colorspace", "Gray", "-lat", "25x25-5%", "-type", "bilevel", dst], check=True)


def lept(kind):
    def run(src, dst):
        subprocess.run([ARGS.lept, kind, src, dst], check=True)
    return run


METHODS = {
    "bmpfx-cli --threshold adaptive": ours,
    "bmpfx-cli --threshold auto (global Otsu)": ours_global_otsu,
    "Otsu (scikit-image, grey)": otsu,
    "Sauvola (scikit-image, w 15, k 0.2)": sk_sauvola(15),
    "Sauvola (scikit-image, w 25, k 0.2)": sk_sauvola(25),
    "Niblack (scikit-image, w 25, k 0.8)": sk_niblack,
    "Niblack (scikit-image, w 25, k -0.2)": sk_niblack_paper,
    "adaptive Gaussian (OpenCV, 11, C 2)": cv_gaussian,
    "adaptive Gaussian (OpenCV, 31, C 10)": cv_gaussian_doc,
    "ImageMagick -lat 25x25-5%": magick_lat,
    "Leptonica Sauvola tiled (1/3 in, k 0.34)": lept("sauvola"),
    "Leptonica adaptive Otsu (1/3 in tiles)": lept("otsu"),
}
IN_PROCESS = {"Otsu (scikit-image, grey)", "Sauvola (scikit-image, w 15, k 0.2)", "Sauvola (scikit-image, w 25, k 0.2)",
              "Niblack (scikit-image, w 25, k 0.8)", "Niblack (scikit-image, w 25, k -0.2)",
              "adaptive Gaussian (OpenCV, 11, C 2)", "adaptive Gaussian (OpenCV, 31, C 10)"}


def pages(folder):
    return sorted(f for f in glob.glob(os.path.join(folder, "*.png")) if not f.endswith("-gt.png"))


def quality():
    kinds = [("real degraded (../shared/scan/pages)", ARGS.real), ("rendered unevenly lit", ARGS.rendered)]
    rows = {}
    for label, folder in kinds:
        for name, run in METHODS.items():
            scores = []
            for src in pages(folder):
                dst = os.path.join(ARGS.scratch, "q.png")
                try:
                    run(src, dst)
                    s = metrics.score(metrics.load_ink(src[:-4] + "-gt.png"), metrics.load_ink(dst))
                except Exception as e:  # a peer that fails counts as missing
                    print(f"{name} on {src}: {e}", file=sys.stderr)
                    continue
                scores.append((s["F"], min(s["PSNR"], 99.0), s["DRD"]))
            rows.setdefault(name, {})[label] = (np.mean(scores, axis=0), len(scores)) if scores else None
            print(f"{label}: {name} done", file=sys.stderr)
    print("## Quality: mean F-measure (%), PSNR (dB), DRD per kind of page\n")
    head = "| method | " + " | ".join(f"{k} F | PSNR | DRD" for k, _ in kinds) + " |"
    print(head)
    print("|---" * (1 + 3 * len(kinds)) + "|")
    for name in METHODS:
        cells = []
        for label, _ in kinds:
            r = rows[name][label]
            cells.append("– | – | –" if r is None else f"{r[0][0]:.2f} | {r[0][1]:.2f} | {r[0][2]:.2f}")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print(f"\n{len(pages(ARGS.real))} real and {len(pages(ARGS.rendered))} rendered pages.\n")


# ---- speed -------------------------------------------------------------------

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def interleaved(commands, rounds):
    """commands: name -> callable; medians in ms of interleaved rounds."""
    times = {n: [] for n in commands}
    names = list(commands)
    for r in range(rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            times[n].append(timed(commands[n]))
    return {n: statistics.median(t) for n, t in times.items()}


def speed_table(title, commands, rounds, cat_ms):
    med = interleaved(commands, rounds)
    print(f"### {title}\n\n| command | median ms | × cat |\n|---|---|---|")
    for n, ms in sorted(med.items(), key=lambda kv: kv[1]):
        print(f"| {n} | {ms:.1f} | {ms / cat_ms:.1f} |")
    print()
    return med


def cat_ms(src, rounds):
    dst = os.path.join(ARGS.scratch, "cat.out")
    return statistics.median(timed(lambda: subprocess.run(["sh", "-c", f"cat '{src}' > '{dst}'"])) for _ in range(rounds))


def speed():
    print(f"## Speed (load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}, {os.cpu_count()} processors)\n")
    dst = os.path.join(ARGS.scratch, "s.png")
    # The 24 MP page also as a JPEG (quality 90), as scanners often save it.
    big_jpeg = as_jpeg(ARGS.big)
    for src, rounds in ((ARGS.page, ARGS.rounds), (ARGS.big, max(3, ARGS.rounds // 3)),
                        (big_jpeg, max(3, ARGS.rounds // 3))):
        w, h = Image.open(src).size
        cat = cat_ms(src, rounds)
        print(f"Input {os.path.basename(src)}: {w} x {h} ({w * h / 1e6:.1f} MP), `cat IN > OUT` {cat:.1f} ms.\n")
        commands = {n: (lambda run=run: run(src, dst)) for n, run in METHODS.items()}
        commands["bmpfx-cli --threshold 128"] = lambda: subprocess.run(
            [ARGS.cli, "-q", src, "--threshold", "128", "-o", dst], check=True)
        speed_table("read, binarize, write a 1-bit PNG (Python peers inside this Python)", commands, rounds, cat)
        # The peers' binarization alone, the picture already in memory.
        g = grey(src)
        import cv2
        from skimage.filters import threshold_niblack, threshold_otsu, threshold_sauvola
        alone = {
            "Otsu (scikit-image)": lambda: g > threshold_otsu(g),
            "Sauvola (scikit-image, w 25)": lambda: g > threshold_sauvola(g, window_size=25),
            "Niblack (scikit-image, w 25)": lambda: g > threshold_niblack(g, window_size=25, k=0.8),
            "adaptive Gaussian (OpenCV)": lambda: cv2.adaptiveThreshold(g, 255, cv2.ADAPTIVE_THRESH_GAUSSIAN_C,
                                                                        cv2.THRESH_BINARY, 11, 2),
        }
        speed_table("the peers' binarization alone, on a grey picture in memory", alone, rounds, cat)


def block_error(source_grey, ink_white):
    """Mean and largest |block mean difference| over 8 x 8 blocks, % of full scale."""
    h, w = (source_grey.shape[0] // 8) * 8, (source_grey.shape[1] // 8) * 8
    a = source_grey[:h, :w].astype(np.float64).reshape(h // 8, 8, w // 8, 8).mean(axis=(1, 3))
    b = ink_white[:h, :w].astype(np.float64).reshape(h // 8, 8, w // 8, 8).mean(axis=(1, 3)) * 255
    d = np.abs(a - b) / 255 * 100
    return d.mean(), np.percentile(d, 99), abs(a.mean() - b.mean()) / 255 * 100


def as_jpeg(src):
    """A quality 90 JPEG of src in the scratch folder."""
    dst = os.path.join(ARGS.scratch, os.path.splitext(os.path.basename(src))[0] + ".jpg")
    Image.open(src).convert("RGB").save(dst, quality=90)
    return dst


def dither():
    # The photograph as a PNG and as a JPEG (quality 90), as cameras save it.
    for src in (ARGS.photo, as_jpeg(ARGS.photo)):
        dither_one(src)


def dither_one(src):
    w, h = Image.open(src).size
    rounds = max(3, ARGS.rounds // 3)
    cat = cat_ms(src, rounds)
    print(f"## Dither: {os.path.basename(src)}, {w} x {h} ({w * h / 1e6:.1f} MP), `cat IN > OUT` {cat:.1f} ms\n")
    dst = os.path.join(ARGS.scratch, "d.png")

    def pillow():
        Image.open(src).convert("1").save(dst)

    commands = {
        "bmpfx-cli --dither": lambda: subprocess.run([ARGS.cli, "-q", src, "--dither", "-o", dst], check=True),
        "bmpfx-cli --dither=atkinson": lambda: subprocess.run(
            [ARGS.cli, "-q", src, "--dither=atkinson", "-o", dst], check=True),
        "Pillow open + convert('1') + save (inside this Python)": pillow,
        "ImageMagick -colorspace Gray -dither FloydSteinberg -monochrome": lambda: subprocess.run(
            [MAGICK, src, "-colorspace", "Gray", "-dither", "FloydSteinberg", "-monochrome", dst], check=True),
    }
    speed_table("read, dither, write a 1-bit PNG", commands, rounds, cat)
    rgb = np.asarray(Image.open(src).convert("RGB"))
    low, lum = rgb.min(axis=2), np.asarray(Image.open(src).convert("L"))
    print("| result | mean block error % | 99th percentile % | whole-picture mean error % |\n|---|---|---|---|")
    for name, args, ref in (("bmpfx-cli --dither (min(R,G,B))", ["--dither"], low),
                            ("bmpfx-cli --dither=atkinson (min(R,G,B))", ["--dither=atkinson"], low)):
        subprocess.run([ARGS.cli, "-q", src, *args, "-o", dst], check=True)
        m, p, whole = block_error(ref, np.asarray(Image.open(dst).convert("L")) > 127)
        print(f"| {name} | {m:.2f} | {p:.2f} | {whole:.2f} |")
    pillow()
    m, p, whole = block_error(lum, np.asarray(Image.open(dst).convert("L")) > 127)
    print(f"| Pillow convert('1') (its luminance) | {m:.2f} | {p:.2f} | {whole:.2f} |\n")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    for a in ("--cli", "--lept", "--real", "--rendered", "--scratch", "--page", "--big", "--photo"):
        ap.add_argument(a)
    ap.add_argument("--rounds", type=int, default=9)
    for a in ("--quality", "--speed", "--dither"):
        ap.add_argument(a, action="store_true")
    ARGS = ap.parse_args()
    if ARGS.quality:
        quality()
    if ARGS.speed:
        speed()
    if ARGS.dither:
        dither()


if __name__ == "__main__":
    main()
