"""Pages turned by known angles, for measuring skew finders.

    /usr/bin/python3 bench/skew_pages.py OUTDIR [--count N] [--seed S]

Writes OUTDIR/pNN.jpg or .png and OUTDIR/angles.tsv (file, skew, class,
layout, dpi), the table format of ../shared/scan/skew. Skew is the angle, in
degrees, by which the content is turned clockwise as shown (x right, y down):
lines falling to the right are positive, and `bmpfx-cli --rotate -SKEW`
straightens the page.

Each text page is laid out upright at its resolution (DejaVu fonts, words
from the licence texts Debian ships), turned with bicubic sampling, then
given some of: blur, uneven light, paper tint, noise, a dark scanner margin,
JPEG. Blank pages and photographs (scikit-image's sample photographs where
installed, else smooth random fields) are not turned: their skew is 0 and a
finder should say so.
"""

import argparse
import io
import os
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
SERIF = ["DejaVuSerif.ttf", "DejaVuSerifCondensed.ttf"]
SANS = ["DejaVuSans.ttf", "DejaVuSansCondensed.ttf"]
MONO = ["DejaVuSansMono.ttf"]
BOLD = ["DejaVuSans-Bold.ttf", "DejaVuSerif-Bold.ttf"]
A4_INCHES = (8.27, 11.69)
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ("astronaut.png", "camera.png", "chelsea.png", "coffee.png", "coins.png", "grass.png", "gravel.png",
          "hubble_deep_field.jpg", "ihc.png", "moon.png", "motorcycle_left.png", "retina.jpg", "rocket.jpg")
LAYOUTS = ("text1", "text2", "table", "figure", "sparse", "letter", "mono", "small", "photo+text")


def words():
    text = ""
    for name in ("GPL-3", "Apache-2.0", "MPL-2.0", "GFDL-1.3"):
        path = os.path.join("/usr/share/common-licenses", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    found = [w for w in text.split() if w.isprintable()]
    return found or ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur"]


class Writer:
    """Lays out words from a running stream of text."""

    def __init__(self, rng, vocabulary):
        self.rng = rng
        self.vocabulary = vocabulary
        self.at = rng.randrange(len(vocabulary))

    def word(self):
        self.at = (self.at + 1) % len(self.vocabulary)
        return self.vocabulary[self.at]

    def paragraph(self, draw, x, y, width, bottom, font, pitch, lines=None, indent=0):
        """Fills lines from y until bottom (or `lines` lines); returns the next y."""
        count = 0
        first = True
        while y + pitch <= bottom and (lines is None or count < lines):
            left = x + (indent if first else 0)
            line = ""
            while True:
                candidate = (line + " " + self.word()).strip()
                if draw.textlength(candidate, font=font) > width - (left - x):
                    break
                line = candidate
            last = lines is not None and count == lines - 1
            if last:
                line = " ".join(line.split()[: max(1, len(line.split()) * self.rng.randint(3, 9) // 10)])
            draw.text((left, y), line, font=font, fill=0)
            y += pitch
            count += 1
            first = False
        return y


def font(name, px):
    return ImageFont.truetype(os.path.join(FONTS, name), max(6, int(px)))


def pt(dpi, points):
    return points * dpi / 72.0


def photo_like(rng, w, h):
    """A photograph: one of scikit-image's samples if installed, else a smooth field."""
    samples = [os.path.join(SKIMAGE_DATA, name) for name in PHOTOS]
    samples = [s for s in samples if os.path.exists(s)]
    if samples:
        im = Image.open(rng.choice(samples)).convert("RGB")
        return im.resize((w, h), Image.BICUBIC)
    nrng = np.random.default_rng(rng.randrange(1 << 30))
    field = np.zeros((h, w, 3))
    for scale in (4, 16, 64):
        small = nrng.random((max(2, h // (h // scale + 1)), max(2, w // (w // scale + 1)), 3))
        field += np.asarray(Image.fromarray((small * 255).astype(np.uint8)).resize((w, h), Image.BICUBIC)) / 3
    return Image.fromarray(np.clip(field, 0, 255).astype(np.uint8))


def layout_text1(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * rng.uniform(0.7, 1.2))
    body = font(rng.choice(SERIF + SANS), pt(dpi, rng.uniform(9, 12)))
    pitch = body.size * rng.uniform(1.15, 1.5)
    y = m
    d.text((m, y), wr.word().upper() + " " + wr.word().upper(), font=font(rng.choice(BOLD), pt(dpi, 16)), fill=0)
    y += pt(dpi, 30)
    while y < h - m - pitch:
        y = wr.paragraph(d, m, y, w - 2 * m, h - m, body, pitch, lines=rng.randint(3, 12), indent=int(pt(dpi, 14)))
        y += pitch * rng.uniform(0.3, 1.0)


def layout_text2(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * rng.uniform(0.6, 1.0))
    gutter = int(dpi * rng.uniform(0.2, 0.4))
    col = (w - 2 * m - gutter) // 2
    title = font(rng.choice(BOLD), pt(dpi, 18))
    d.text((m, m), " ".join(wr.word() for _ in range(4)), font=title, fill=0)
    top = m + int(pt(dpi, 36))
    for c in range(2):
        # columns of different sizes, so their baselines do not line up
        body = font(rng.choice(SERIF + SANS), pt(dpi, rng.uniform(8, 11)))
        pitch = body.size * rng.uniform(1.15, 1.45)
        x = m + c * (col + gutter)
        y = top + rng.uniform(0, pitch)
        while y < h - m - pitch:
            y = wr.paragraph(d, x, y, col, h - m, body, pitch, lines=rng.randint(4, 14), indent=int(pt(dpi, 10)))
            y += pitch * 0.5
    if rng.random() < 0.5:
        d.line([(m + col + gutter // 2, top), (m + col + gutter // 2, h - m)], fill=90, width=max(1, dpi // 150))


def layout_table(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 0.8)
    body = font(rng.choice(SANS + SERIF), pt(dpi, rng.uniform(8, 10.5)))
    d.text((m, m), "Table " + str(rng.randint(1, 9)) + ". " + " ".join(wr.word() for _ in range(5)),
           font=font(rng.choice(BOLD), pt(dpi, 12)), fill=0)
    cols = rng.randint(3, 7)
    row_h = int(body.size * rng.uniform(1.6, 2.2))
    y0 = m + int(pt(dpi, 30))
    rows = rng.randint(10, (h - 2 * m - y0) // row_h)
    col_w = (w - 2 * m) // cols
    grid = rng.random() < 0.6
    lw = max(1, dpi // 150)
    for r in range(rows + 1):
        y = y0 + r * row_h
        if grid or r in (0, 1, rows):
            d.line([(m, y), (m + cols * col_w, y)], fill=0, width=lw * (2 if r in (0, rows) else 1))
        if r == rows:
            break
        for c in range(cols):
            cell = wr.word()[:10] if (c == 0 or r == 0) else "%.*f" % (rng.randint(0, 2), rng.uniform(0, 9999))
            d.text((m + c * col_w + lw * 4, y + row_h * 0.2), cell, font=body, fill=0)
    if grid:
        for c in range(cols + 1):
            d.line([(m + c * col_w, y0), (m + c * col_w, y0 + rows * row_h)], fill=0, width=lw)
    y = y0 + rows * row_h + row_h
    if y < h - m - 3 * row_h:
        wr.paragraph(d, m, y, w - 2 * m, h - m, body, body.size * 1.3, lines=rng.randint(2, 6))


def layout_figure(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 0.9)
    body = font(rng.choice(SERIF), pt(dpi, rng.uniform(9.5, 11.5)))
    pitch = body.size * 1.3
    fig_top = int(h * rng.uniform(0.25, 0.45))
    fig_h = int(h * rng.uniform(0.25, 0.4))
    y = wr.paragraph(d, m, m, w - 2 * m, fig_top - pitch, body, pitch)
    if rng.random() < 0.5:
        page.paste(photo_like(rng, w - 2 * m, fig_h).convert(page.mode), (m, fig_top))
    else:  # a chart: axes, bars, a curve and labels
        d.line([(m, fig_top), (m, fig_top + fig_h), (w - m, fig_top + fig_h)], fill=0, width=max(1, dpi // 100))
        n = rng.randint(5, 14)
        bw = (w - 2 * m) // (n * 2)
        for i in range(n):
            bh = int(fig_h * rng.uniform(0.1, 0.9))
            d.rectangle([m + bw * (2 * i + 1), fig_top + fig_h - bh, m + bw * (2 * i + 2), fig_top + fig_h],
                        fill=rng.randint(60, 180))
    y = fig_top + fig_h + pitch
    d.text((m, y), "Figure " + str(rng.randint(1, 9)) + ": " + " ".join(wr.word() for _ in range(8)),
           font=font("DejaVuSerif-Italic.ttf", body.size), fill=0)
    y += 2 * pitch
    wr.paragraph(d, m, y, w - 2 * m, h - m, body, pitch)


def layout_sparse(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 1.0)
    body = font(rng.choice(SERIF + SANS), pt(dpi, rng.uniform(10, 14)))
    y = int(h * rng.uniform(0.1, 0.4))
    d.text((m, y), " ".join(wr.word() for _ in range(3)).upper(), font=font(rng.choice(BOLD), pt(dpi, 18)), fill=0)
    y += int(pt(dpi, 40))
    wr.paragraph(d, m, y, w - 2 * m, h - m, body, body.size * 1.4, lines=rng.randint(2, 5))


def layout_letter(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 1.0)
    body = font(rng.choice(SERIF + SANS), pt(dpi, rng.uniform(10, 12)))
    pitch = body.size * 1.35
    for i in range(4):  # sender, right
        line = " ".join(wr.word() for _ in range(rng.randint(2, 4)))
        d.text((w - m - d.textlength(line, font=body), m + i * pitch), line, font=body, fill=0)
    y = m + 7 * pitch
    for i in range(3):  # recipient
        d.text((m, y + i * pitch), " ".join(wr.word() for _ in range(rng.randint(2, 4))), font=body, fill=0)
    y += 6 * pitch
    for _ in range(rng.randint(2, 4)):
        y = wr.paragraph(d, m, y, w - 2 * m, h - m, body, pitch, lines=rng.randint(2, 6), indent=0) + pitch
    d.text((m, y + pitch), wr.word().capitalize() + ",", font=body, fill=0)
    # a signature: a scribble
    pts = [(m + i * dpi // 20, y + 3 * pitch + rng.uniform(-1, 1) * pitch * 0.6) for i in range(20)]
    d.line(pts, fill=30, width=max(2, dpi // 60))


def layout_mono(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 0.8)
    body = font(MONO[0], pt(dpi, rng.uniform(8, 10.5)))
    pitch = body.size * 1.25
    y = m
    depth = 0
    while y < h - m - pitch:
        depth = max(0, min(5, depth + rng.choice((-1, 0, 0, 1))))
        line = " " * (4 * depth) + " ".join(wr.word() for _ in range(rng.randint(1, 7)))
        d.text((m, y), line[:90], font=body, fill=0)
        y += pitch * (2 if rng.random() < 0.1 else 1)


def layout_small(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 0.5)
    body = font(rng.choice(SANS + SERIF), pt(dpi, rng.uniform(6, 7.5)))
    pitch = body.size * 1.2
    cols = rng.choice((1, 2, 3))
    gutter = int(dpi * 0.2)
    cw = (w - 2 * m - (cols - 1) * gutter) // cols
    for c in range(cols):
        wr.paragraph(d, m + c * (cw + gutter), m, cw, h - m, body, pitch)


def layout_photo_text(page, wr, dpi, rng):
    d = ImageDraw.Draw(page)
    w, h = page.size
    m = int(dpi * 0.7)
    ph = int(h * rng.uniform(0.45, 0.6))
    page.paste(photo_like(rng, w - 2 * m, ph).convert(page.mode), (m, m))
    body = font(rng.choice(SERIF + SANS), pt(dpi, rng.uniform(9, 11)))
    wr.paragraph(d, m, m + ph + int(pt(dpi, 14)), w - 2 * m, h - m, body, body.size * 1.35)


def make_text_page(layout, rng, wr, dpi):
    w, h = int(A4_INCHES[0] * dpi), int(A4_INCHES[1] * dpi)
    page = Image.new("L", (w, h), 255)
    globals()["layout_" + layout.replace("+", "_")](page, wr, dpi, rng)
    return page


def angle_for(rng):
    r = rng.random()
    if r < 0.05:
        return 0.0
    if r < 0.45:
        return round(rng.uniform(-1, 1), 2)
    if r < 0.70:
        return round(rng.uniform(-4, 4), 2)
    return round(rng.uniform(-12, 12), 2)


def turn(page, angle, rng):
    """Clockwise by angle as shown; the uncovered corners white or a dark scanner margin."""
    fill = 255 if rng.random() < 0.6 else rng.randint(40, 120)
    return page.rotate(-angle, resample=Image.BICUBIC, expand=False, fillcolor=fill)


def degrade(page, rng):
    """Blur, uneven light, tint, noise: the scan's faults. Returns an RGB or L picture."""
    if rng.random() < 0.6:
        page = page.filter(ImageFilter.GaussianBlur(rng.uniform(0.4, 1.4)))
    a = np.asarray(page, dtype=np.float32)
    h, w = a.shape
    if rng.random() < 0.6:  # uneven light: a gradient and a soft dark corner or edge
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        g = 1 - rng.uniform(0, 0.35) * (xx / w if rng.random() < 0.5 else yy / h)
        cx, cy = rng.choice((0, w)), rng.uniform(0, h)
        r2 = ((xx - cx) ** 2 + (yy - cy) ** 2) / (0.5 * w) ** 2
        g *= 1 - rng.uniform(0, 0.4) * np.exp(-r2)
        a = a * g
    if rng.random() < 0.6:
        a = a + np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(3, 14), a.shape)
    a = np.clip(a, 0, 255).astype(np.uint8)
    if rng.random() < 0.4:  # paper tint: colour
        tint = np.array([rng.uniform(0.9, 1), rng.uniform(0.85, 1), rng.uniform(0.7, 0.95)])
        return Image.fromarray(np.clip(a[..., None] * tint, 0, 255).astype(np.uint8))
    return Image.fromarray(a)


def blank_page(rng, dpi):
    w, h = int(A4_INCHES[0] * dpi), int(A4_INCHES[1] * dpi)
    a = np.full((h, w), rng.uniform(215, 250), dtype=np.float32)
    kind = rng.choice(("border", "plain", "shadow"))
    if kind == "border":  # a grey scanner margin round a page a little smaller
        b = int(dpi * rng.uniform(0.1, 0.4))
        a[:b, :] = a[-b:, :] = rng.uniform(60, 140)
        a[:, :b] = a[:, -b:] = rng.uniform(60, 140)
    elif kind == "shadow":
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        a *= 1 - 0.4 * np.exp(-((xx / w) ** 2) * 30)
    a += np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(2, 10), a.shape)
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8)), "blank-" + kind


def save(page, path_base, rng):
    if rng.random() < 0.75:
        path = path_base + ".jpg"
        page.save(path, quality=rng.randint(40, 92))
    else:
        path = path_base + ".png"
        page.save(path)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--count", type=int, default=72, help="text pages (plus a tenth each blank and photographs)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = random.Random(args.seed)
    wr = Writer(rng, words())
    rows = []
    n = 0
    for i in range(args.count):
        n += 1
        layout = LAYOUTS[i % len(LAYOUTS)]
        dpi = rng.choice((100, 120, 150, 150, 200, 300))
        angle = angle_for(rng)
        page = degrade(turn(make_text_page(layout, rng, wr, dpi), angle, rng), rng)
        path = save(page, os.path.join(args.outdir, "p%03d" % n), rng)
        rows.append((os.path.basename(path), angle, "text", layout, dpi))
    for i in range(max(2, args.count // 10)):
        n += 1
        dpi = rng.choice((100, 150, 200, 300))
        page, kind = blank_page(rng, dpi)
        rows.append((os.path.basename(save(page, os.path.join(args.outdir, "p%03d" % n), rng)), 0.0, "blank", kind, dpi))
    for i in range(max(2, args.count // 10)):
        n += 1
        dpi = rng.choice((100, 150, 200, 300))
        w, h = int(A4_INCHES[0] * dpi), int(A4_INCHES[1] * dpi)
        page = photo_like(rng, *((w, h) if rng.random() < 0.5 else (h, w)))
        rows.append((os.path.basename(save(page, os.path.join(args.outdir, "p%03d" % n), rng)), 0.0, "photo", "photo", dpi))
    with open(os.path.join(args.outdir, "angles.tsv"), "w") as f:
        f.write("file\tskew\tclass\tlayout\tdpi\n")
        for r in rows:
            f.write("%s\t%.2f\t%s\t%s\t%d\n" % r)


if __name__ == "__main__":
    main()
