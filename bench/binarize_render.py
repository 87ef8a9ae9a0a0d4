#!/usr/bin/python3
"""Renders unevenly lit text pages with their clean rendering as ground truth.

    binarize_render.py OUTDIR [--count 20] [--seed 1]
    binarize_render.py OUTDIR --big 6000x4000      (OUTDIR/big.png, 600 dpi)
    binarize_render.py OUTDIR --photo 6000x4000    (OUTDIR/photo.png)

Writes OUTDIR/rNN.png (the lit page: grey or colour) and OUTDIR/rNN-gt.png
(1-bit, text black), as the pages of ../shared/scan/pages are laid out.
Each page is a piece of a printed page at 150 to 600 dpi: lines of
pseudo-words in a few faces and sizes, some in coloured or faint ink, on
paper that may be tinted; then light that falls off toward a spine, a
gradient, a vignette or a soft shadow across part of the page, a blur as
of the lens, sensor noise, and for some pages JPEG. Only the light and the
paper change from page to page by the seed, never with an eye to one
method.
"""
import argparse
import io
import os
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
FACES = ["DejaVuSerif.ttf", "DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif-Italic.ttf",
         "DejaVuSansCondensed.ttf", "DejaVuSerif-Bold.ttf"]
DPIS = [150, 200, 300, 300, 400, 600]
LETTERS = "etaoinshrdlucmfwypvbgkjqxz"


def word(rng):
    n = rng.choice([1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 10])
    w = "".join(rng.choice(LETTERS[:12] if rng.random() < 0.7 else LETTERS) for _ in range(n))
    if rng.random() < 0.1:
        w = w.capitalize()
    if rng.random() < 0.06:
        w += rng.choice(",.;:")
    if rng.random() < 0.04:
        w = str(rng.randint(1, 1999))
    return w


def text_layer(rng, w, h, dpi):
    """Ink coverage 0..1 (float) and the ink colour of each pixel."""
    cover = Image.new("L", (w, h), 0)
    colour_index = Image.new("L", (w, h), 0)
    d, dc = ImageDraw.Draw(cover), ImageDraw.Draw(colour_index)
    y = int(rng.uniform(0.02, 0.08) * h)
    margin = int(rng.uniform(0.03, 0.1) * w)
    while True:
        pt = rng.choice([8, 9, 10, 10, 11, 12, 12, 14, 18])
        px = max(6, int(pt / 72 * dpi))
        font = ImageFont.truetype(FONTS + rng.choice(FACES), px)
        ink = rng.choices([1, 2, 3, 4], weights=[70, 12, 10, 8])[0]  # black, blue, red, faint
        line_h = int(px * rng.uniform(1.2, 1.6))
        if y + line_h > h - margin // 2:
            break
        x = margin
        words = []
        while True:
            wd = word(rng)
            if x + font.getlength(wd) > w - margin:
                break
            words.append((x, wd))
            x += font.getlength(wd + " ")
        for x0, wd in words:
            d.text((x0, y), wd, fill=255, font=font)
            dc.text((x0, y), wd, fill=ink, font=font)
        y += line_h
        if rng.random() < 0.15:
            y += line_h  # a paragraph break
    return np.asarray(cover, np.float32) / 255, np.asarray(colour_index)


def light(rng, w, h):
    """Illumination 0..1 over the page: a few effects multiplied."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    u, v = xx / w, yy / h
    field = np.ones((h, w), np.float32)
    kinds = rng.sample(["spine", "gradient", "vignette", "shadow", "corner"], rng.choice([1, 2, 2, 3]))
    for kind in kinds:
        if kind == "spine":  # falls off toward one edge over 10-35 % of the width
            edge = u if rng.random() < 0.5 else 1 - u
            width = rng.uniform(0.1, 0.35)
            depth = rng.uniform(0.45, 0.8)
            field *= 1 - depth * np.exp(-edge / width * 3)
        elif kind == "gradient":
            a = rng.uniform(0, 2 * np.pi)
            g = (np.cos(a) * (u - 0.5) + np.sin(a) * (v - 0.5)) + 0.5
            field *= 1 - rng.uniform(0.25, 0.55) * np.clip(g, 0, 1)
        elif kind == "vignette":
            r2 = (u - 0.5) ** 2 + (v - 0.5) ** 2
            field *= 1 - rng.uniform(0.3, 0.6) * np.clip(r2 / 0.5, 0, 1)
        elif kind == "shadow":  # a soft-edged shadow over part of the page
            a = rng.uniform(0, 2 * np.pi)
            s = np.cos(a) * (u - rng.uniform(0.3, 0.7)) + np.sin(a) * (v - rng.uniform(0.3, 0.7))
            soft = rng.uniform(0.01, 0.06)
            field *= 1 - rng.uniform(0.3, 0.55) / (1 + np.exp(-s / soft))
        else:  # a darker corner
            cx, cy = rng.choice([0, 1]), rng.choice([0, 1])
            r = np.sqrt((u - cx) ** 2 + (v - cy) ** 2)
            field *= 1 - rng.uniform(0.35, 0.6) * np.exp(-(r / rng.uniform(0.25, 0.5)) ** 2)
    return field


def render(rng, index, size=None):
    dpi = rng.choice(DPIS) if size is None else 600
    inches_w, inches_h = rng.uniform(3.5, 6.5) * 150 / dpi * 1.6, rng.uniform(2.5, 4.5) * 150 / dpi * 1.6
    w, h = (int(inches_w * dpi), int(inches_h * dpi)) if size is None else size
    cover, which = text_layer(rng, w, h, dpi)
    gt = cover >= 0.5
    tint = rng.choice([(250, 250, 248), (245, 238, 220), (235, 222, 190), (240, 240, 235), (225, 215, 200)])
    paper = np.empty((h, w, 3), np.float32)
    paper[:] = tint
    # paper fibre: low-contrast noise at a few scales
    for scale, amp in ((1, 3), (8, 4)):
        n = rng.random()
        small = np.random.default_rng(index * 7 + scale).normal(0, amp, (h // scale + 1, w // scale + 1))
        paper += np.kron(small, np.ones((scale, scale)))[:h, :w, None] * (0.5 + n)
    inks = {1: (rng.uniform(10, 45),) * 3, 2: (40, 45, 140), 3: (160, 35, 35), 4: (rng.uniform(95, 125),) * 3}
    ink = np.zeros((h, w, 3), np.float32)
    for k, c in inks.items():
        ink[which == k] = c
    page = paper * (1 - cover[..., None]) + ink * cover[..., None]
    page *= light(rng, w, h)[..., None]
    blur = 0.4 + 0.5 * dpi / 300 * rng.random()
    img = Image.fromarray(np.clip(page, 0, 255).astype(np.uint8))
    img = img.filter(ImageFilter.GaussianBlur(blur))
    arr = np.asarray(img, np.float32)
    arr += np.random.default_rng(index).normal(0, rng.uniform(2, 7), arr.shape)
    img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if size is None and rng.random() < 0.5:
        img = img.convert("L")
    if size is None and rng.random() < 0.3:
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=rng.choice([75, 85, 92]))
        img = Image.open(io.BytesIO(buf.getvalue()))
        img.load()
    gt_img = Image.fromarray(np.where(gt, 0, 255).astype(np.uint8)).convert("1")
    return img, gt_img, dpi


def photo(outdir, size):
    """scikit-image's astronaut, enlarged, with the grain of a sensor."""
    from skimage import data
    img = Image.fromarray(data.astronaut()).resize(size, Image.BICUBIC)
    arr = np.asarray(img, np.float32) + np.random.default_rng(5).normal(0, 4, (size[1], size[0], 3))
    Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8)).save(os.path.join(outdir, "photo.png"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--big", metavar="WxH", help="one colour page of this size at 600 dpi, as big.png")
    ap.add_argument("--photo", metavar="WxH", help="a photograph enlarged to this size, as photo.png")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    if a.big:
        img, _, dpi = render(random.Random(a.seed), a.seed, tuple(int(v) for v in a.big.split("x")))
        img.save(os.path.join(a.outdir, "big.png"), dpi=(dpi, dpi))
        return
    if a.photo:
        photo(a.outdir, tuple(int(v) for v in a.photo.split("x")))
        return
    for i in range(a.count):
        rng = random.Random(a.seed * 1000 + i)
        img, gt, dpi = render(rng, a.seed * 1000 + i)
        name = os.path.join(a.outdir, f"r{i:02d}")
        img.save(name + ".png", dpi=(dpi, dpi))
        gt.save(name + "-gt.png", dpi=(dpi, dpi))


if __name__ == "__main__":
    main()
