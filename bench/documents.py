"""Documents: scanned pages into one PDF, beside the programs people use for
it. Four tables, one run:

  size    20 thresholded 300 dpi A4 pages as Group 4 TIFFs, made into one PDF
          by bmpfx-cli, img2pdf, ImageMagick convert and tiffcp + tiff2pdf
  speed   20 JPEG scans (300 dpi A4) -> threshold -> one PDF: bmpfx-cli,
          ImageMagick convert -threshold, a Pillow script; and cat as the floor
  pages   a 200-page Group 4 TIFF -> PDF (and -> TIFF) against the same pages
          read and written as 200 separate Group 4 TIFF files
  memory  peak RSS (/usr/bin/time -v) of 20 against 200 pages

    /usr/bin/python3 documents.py --cli PATH/bmpfx-cli --tmp DIR [--rounds N]

Run by bench/documents. Times are medians of interleaved rounds (every
command once a round, the order rotating), whole processes."""

import argparse
import glob
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

from PIL import Image, ImageDraw, ImageFilter, ImageFont

A4 = (2480, 3508)  # pixels at 300 dpi
DPI = 300
THRESHOLD = 128
FONT = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"
WORDS = ("the of and to in is that for it as with was on be by at this which from or have an are "
         "document scanner page black white threshold rotation picture result resolution").split()

# Debian's ImageMagick policy forbids its PDF coder; PDFA is the same writer
# with PDF/A metadata added (a few hundred bytes a document).
MAGICK_PDF = "PDFA:"

PILLOW_SCRIPT = """
import sys
from PIL import Image
out, names = sys.argv[1], sys.argv[2:]
pages = [Image.open(n).convert("L").point(lambda v: 255 if v > %d else 0, mode="1") for n in names]
pages[0].save(out, save_all=True, append_images=pages[1:], resolution=%d)
""" % (THRESHOLD, DPI)


def scan_page(seed):
    """An A4 page of text lines as a scanner gives it: grey paper with noise,
    dark slightly blurred type, saved as a 300 dpi JPEG."""
    rnd = random.Random(seed)
    img = Image.new("L", A4, 235)
    draw = ImageDraw.Draw(img)
    try:
        font = ImageFont.truetype(FONT, 38)
    except OSError:
        font = ImageFont.load_default()
    y = 250
    while y < A4[1] - 300:
        x = 250
        while True:
            word = rnd.choice(WORDS)
            w = draw.textlength(word, font=font)
            if x + w > A4[0] - 250:
                break
            draw.text((x, y), word, fill=rnd.randint(20, 60), font=font)
            x += w + 22
        y += 62 if rnd.random() > 0.1 else 130
    img = img.filter(ImageFilter.GaussianBlur(0.7))
    noise = Image.effect_noise(A4, 10).point(lambda v: v // 8)
    img = Image.blend(img, noise.convert("L"), 0.05)
    return img.convert("RGB")


def make_inputs(tmp, cli, count):
    jpegs = []
    for i in range(count):
        name = os.path.join(tmp, "scan-%03d.jpg" % (i + 1))
        scan_page(i).save(name, quality=85, dpi=(DPI, DPI))
        jpegs.append(name)
    g4 = os.path.join(tmp, "g4")
    subprocess.run([cli, *jpegs, "--threshold", str(THRESHOLD), "--format", "tiff", "--out-dir", g4, "-q"],
                   check=True)
    return jpegs, sorted(glob.glob(os.path.join(g4, "*.tif")))


def run(argv, shell=False):
    """Wall seconds, CPU seconds (the command and its children), exit code."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(argv, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if p.returncode != 0:
        sys.stderr.write("failed: %s\n%s\n" % (argv, p.stderr.decode(errors="replace")[-500:]))
    return wall, cpu, p.returncode


def timed(commands, rounds):
    """Median (wall, CPU) seconds of each (name, argv, shell, outputs-to-delete), interleaved rounds."""
    times = {name: [] for name, *_ in commands}
    cpus = {name: [] for name, *_ in commands}
    failed = set()
    for r in range(rounds):
        order = commands[r % len(commands):] + commands[:r % len(commands)]
        for name, argv, shell, out in order:
            for o in out:
                if os.path.isdir(o):
                    shutil.rmtree(o)
                elif os.path.exists(o):
                    os.unlink(o)
            wall, cpu, code = run(argv, shell)
            if code != 0:
                failed.add(name)
            times[name].append(wall)
            cpus[name].append(cpu)
    return {name: (None if name in failed else (statistics.median(t), statistics.median(cpus[name])))
            for name, t in times.items()}


def max_rss_kb(argv):
    p = subprocess.run(["/usr/bin/time", "-v", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return int(m.group(1)) if m and p.returncode == 0 else None


def have(tool):
    return shutil.which(tool) is not None


def size_table(cli, tmp, tiffs):
    out = os.path.join(tmp, "size")
    os.makedirs(out, exist_ok=True)
    joined = os.path.join(out, "all.tif")
    cmds = [("bmpfx-cli", [cli, *tiffs, "-o", os.path.join(out, "bmpfx.pdf")])]
    if have("img2pdf"):
        cmds.append(("img2pdf", ["img2pdf", *tiffs, "-o", os.path.join(out, "img2pdf.pdf")]))
    if have("convert"):
        cmds.append(("ImageMagick convert", ["convert", *tiffs, MAGICK_PDF + os.path.join(out, "magick.pdf")]))
    if have("tiffcp") and have("tiff2pdf"):
        subprocess.run(["tiffcp", *tiffs, joined], check=True)
        cmds.append(("tiffcp + tiff2pdf", ["tiff2pdf", "-o", os.path.join(out, "tiff2pdf.pdf"), joined]))
    sizes = {}
    for name, argv in cmds:
        if run(argv)[2] == 0:
            sizes[name] = os.path.getsize((argv[-1] if name != "tiffcp + tiff2pdf" else argv[2]).split(":")[-1])
    g4 = sum(os.path.getsize(t) for t in tiffs)
    ref = sizes.get("img2pdf")
    print("## Size: %d thresholded 300 dpi A4 pages, Group 4, into one PDF\n" % len(tiffs))
    print("The %d Group 4 TIFF files hold %d bytes.\n" % (len(tiffs), g4))
    print("| program | bytes | vs img2pdf |")
    print("|---|---:|---:|")
    for name, size in sizes.items():
        print("| %s | %d | %s |" % (name, size, "%+.2f %%" % (100.0 * (size - ref) / ref) if ref else "-"))
    if "bmpfx-cli" in sizes:
        check = subprocess.run(["qpdf", "--check", os.path.join(out, "bmpfx.pdf")], capture_output=True)
        print("\nqpdf --check of bmpfx-cli's PDF: %s" % ("clean" if check.returncode == 0 else "FAILED"))
    print()


def speed_table(cli, tmp, jpegs, rounds):
    out = os.path.join(tmp, "speed")
    os.makedirs(out, exist_ok=True)
    script = os.path.join(tmp, "pillow_pdf.py")
    with open(script, "w") as f:
        f.write(PILLOW_SCRIPT)
    cat_out = os.path.join(out, "cat.out")
    cmds = [
        ("cat IN > OUT", "cat %s > %s" % (" ".join(jpegs), cat_out), True, [cat_out]),
        ("bmpfx-cli", [cli, *jpegs, "--threshold", str(THRESHOLD), "-q", "-o", os.path.join(out, "b.pdf")], False,
         [os.path.join(out, "b.pdf")]),
    ]
    if have("convert"):
        cmds.append(("ImageMagick convert -threshold 50%", ["convert", *jpegs, "-threshold", "50%",
                                                           MAGICK_PDF + os.path.join(out, "m.pdf")], False,
                     [os.path.join(out, "m.pdf")]))
    cmds.append(("Pillow script", ["/usr/bin/python3", script, os.path.join(out, "p.pdf"), *jpegs], False,
                 [os.path.join(out, "p.pdf")]))
    t = timed(cmds, rounds)
    ours, floor = t["bmpfx-cli"], t["cat IN > OUT"]
    print("## Speed: %d JPEG scans (300 dpi A4) -> threshold %d -> one PDF, median of %d rounds\n"
          % (len(jpegs), THRESHOLD, rounds))
    print("| command | wall s | CPU s | pages/s (wall) | x cat (wall) | bmpfx-cli faster (wall / CPU) | bytes |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, argv, shell, outs in cmds:
        size = os.path.getsize(outs[0]) if os.path.exists(outs[0]) else 0
        if t[name] is None:
            print("| %s | failed | | | | | |" % name)
            continue
        wall, cpu = t[name]
        faster = "%.1f x / %.1f x" % (wall / ours[0], cpu / ours[1]) if ours else "-"
        print("| %s | %.3f | %.3f | %.1f | %.1f | %s | %d |" % (name, wall, cpu, len(jpegs) / wall, wall / floor[0],
                                                                 faster, size))
    print()


def pages_table(cli, tmp, tiffs, rounds, copies):
    out = os.path.join(tmp, "pages")
    os.makedirs(out, exist_ok=True)
    pages = tiffs * copies
    big = os.path.join(out, "big.tif")
    subprocess.run([cli, *pages, "-q", "-o", big], check=True)
    separate = os.path.join(out, "separate")
    os.makedirs(separate, exist_ok=True)
    names = []
    for i, t in enumerate(pages):
        n = os.path.join(separate, "p%04d.tif" % i)
        shutil.copyfile(t, n)
        names.append(n)
    cmds = [
        ("cat IN > OUT", "cat %s > %s" % (big, os.path.join(out, "cat.out")), True, [os.path.join(out, "cat.out")]),
        ("%d-page TIFF -> PDF" % len(pages), [cli, big, "-q", "-o", os.path.join(out, "big.pdf")], False,
         [os.path.join(out, "big.pdf")]),
        ("%d-page TIFF -> %d-page TIFF" % (len(pages), len(pages)), [cli, big, "-q", "-o", os.path.join(out, "b2.tif")],
         False, [os.path.join(out, "b2.tif")]),
        ("%d TIFF files -> %d TIFF files" % (len(pages), len(pages)), [cli, *names, "-q", "--out-dir",
                                                                      os.path.join(out, "each")], False,
         [os.path.join(out, "each")]),
        ("%d TIFF files -> %d TIFF files, -j 1" % (len(pages), len(pages)), [cli, *names, "-q", "-j", "1",
                                                                             "--out-dir", os.path.join(out, "each1")],
         False, [os.path.join(out, "each1")]),
    ]
    t = timed(cmds, rounds)
    ref = t[cmds[3][0]]
    print("## Pages: a %d-page Group 4 TIFF, median of %d rounds\n" % (len(pages), rounds))
    print("| command | wall s | CPU s | pages/s (wall) | x cat (wall) | vs separate files (wall / CPU) |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, *_ in cmds:
        if t[name] is None:
            print("| %s | failed | | | | |" % name)
            continue
        wall, cpu = t[name]
        print("| %s | %.3f | %.3f | %.0f | %.1f | %.2f / %.2f |" % (name, wall, cpu, len(pages) / wall,
                                                                   wall / t["cat IN > OUT"][0], wall / ref[0],
                                                                   cpu / ref[1]))
    print()
    return big


def memory_table(cli, tmp, jpegs, tiffs, copies):
    out = os.path.join(tmp, "memory")
    os.makedirs(out, exist_ok=True)
    small = os.path.join(out, "small.tif")
    subprocess.run([cli, *tiffs, "-q", "-o", small], check=True)
    big = os.path.join(out, "big.tif")
    subprocess.run([cli, *(tiffs * copies), "-q", "-o", big], check=True)
    rows = [
        ("TIFF -> PDF", [cli, small, "-q", "-o", os.path.join(out, "a.pdf")],
         [cli, big, "-q", "-o", os.path.join(out, "b.pdf")]),
        ("JPEG -> threshold -> PDF", [cli, *jpegs, "--threshold", str(THRESHOLD), "-q", "-o", os.path.join(out, "c.pdf")],
         [cli, *(jpegs * copies), "--threshold", str(THRESHOLD), "-q", "-o", os.path.join(out, "d.pdf")]),
        ("JPEG -> threshold -> TIFF", [cli, *jpegs, "--threshold", str(THRESHOLD), "-q", "-o", os.path.join(out, "e.tif")],
         [cli, *(jpegs * copies), "--threshold", str(THRESHOLD), "-q", "-o", os.path.join(out, "f.tif")]),
        ("TIFF -> PDF on standard output", [cli, small, "-q", "-o", "-"], [cli, big, "-q", "-o", "-"]),
    ]
    print("## Memory: peak RSS, %d against %d pages\n" % (len(tiffs), len(tiffs) * copies))
    print("One decoded page: %.1f MB (1-bit) or %.1f MB (24-bit).\n" % (A4[0] * A4[1] / 8 / 1e6, A4[0] * A4[1] * 3 / 1e6))
    print("| job | %d pages, MB | %d pages, MB |" % (len(tiffs), len(tiffs) * copies))
    print("|---|---:|---:|")
    for name, a, b in rows:
        ra, rb = max_rss_kb(a), max_rss_kb(b)
        fmt = lambda v: "%.1f" % (v / 1024) if v else "failed"
        print("| %s | %s | %s |" % (name, fmt(ra), fmt(rb)))
    print()


# Debian's ImageMagick policy caps the pixel cache at 256 MiB of memory and
# 1 GiB of disk: convert holds every page of a document at once (70 MB each
# at 300 dpi A4) and fails past about 15 pages. A policy beside the inputs,
# read before Debian's, raises the caps for these runs only.
MAGICK_POLICY = """<policymap>
  <policy domain="resource" name="memory" value="2GiB"/>
  <policy domain="resource" name="map" value="4GiB"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
"""


def raise_magick_limits(tmp):
    folder = os.path.join(tmp, "magick-policy")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "policy.xml"), "w") as f:
        f.write(MAGICK_POLICY)
    os.environ["MAGICK_CONFIGURE_PATH"] = folder


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--copies", type=int, default=10, help="the long document is this many times the pages")
    a = ap.parse_args()
    print("making %d pages ..." % a.pages, file=sys.stderr)
    jpegs, tiffs = make_inputs(a.tmp, a.cli, a.pages)
    raise_magick_limits(a.tmp)
    print("# Documents (%s; load: %s)\n" % (time.strftime("%Y-%m-%d %H:%M"),
                                           os.getloadavg()[0]))
    size_table(a.cli, a.tmp, tiffs)
    speed_table(a.cli, a.tmp, jpegs, a.rounds)
    pages_table(a.cli, a.tmp, tiffs, a.rounds, a.copies)
    memory_table(a.cli, a.tmp, jpegs, tiffs, a.copies)
    print("load after: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
