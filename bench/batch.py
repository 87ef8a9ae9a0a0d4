"""The batch benchmark: many small pictures, one job each, whole processes.

Every command reads the folder in/ and writes a folder out/ that is removed
before each run. Commands run in interleaved rounds; the table gives the
median wall time, its ratio to cp -r of the same folder in the same rounds,
and the peak resident set of the largest process.
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys


def write_bmp(path, width, height, seed):
    """A 24-bit bottom-up BMP of gradients, a disc and some noise."""
    rng = random.Random(seed)
    stride = (width * 3 + 3) & ~3
    cx, cy, r = rng.randrange(width), rng.randrange(height), rng.randrange(40, 200)
    rows = []
    base = bytes(((x * 255) // width) for x in range(width))
    for y in range(height):
        g = (y * 255) // height
        inside = [(x - cx) ** 2 + (y - cy) ** 2 < r * r for x in range(0, width, 16)]
        row = bytearray(stride)
        for x in range(width):
            b = base[x]
            if inside[x >> 4]:
                b = 255 - b
            row[3 * x] = b
            row[3 * x + 1] = g
            row[3 * x + 2] = (b + g + rng.randrange(32)) & 0xFF
        rows.append(bytes(row))
    data = b"".join(reversed(rows))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + data)


def make_folder(folder, count, width, height, ext="bmp", masters_from=None):
    """count pictures, 20 distinct ones copied: making each in Python would
    take minutes. PNG and JPEG folders hold the BMP folder's pictures
    converted by Pillow (JPEG at quality 90)."""
    os.makedirs(folder)
    masters = []
    for i in range(min(count, 20)):
        p = os.path.join(folder, f"p{i:05d}.{ext}")
        if ext == "bmp":
            write_bmp(p, width, height, i)
        else:
            from PIL import Image
            with Image.open(os.path.join(masters_from, f"p{i:05d}.bmp")) as im:
                im.save(p, quality=90) if ext == "jpg" else im.save(p)
        masters.append(p)
    for i in range(len(masters), count):
        shutil.copyfile(masters[i % len(masters)], os.path.join(folder, f"p{i:05d}.{ext}"))


PILLOW_LOOP = r"""
import os, sys
from PIL import Image, ImageChops
src, dst, job, ext = sys.argv[1:5]
for name in sorted(os.listdir(src)):
    im = Image.open(os.path.join(src, name))
    if job == "threshold":
        r, g, b = im.convert("RGB").split()
        out = ImageChops.darker(ImageChops.darker(r, g), b).point(lambda v: 255 if v > 128 else 0).convert("1")
    else:
        out = im.transpose(Image.Transpose.ROTATE_270)
    out.save(os.path.join(dst, os.path.splitext(name)[0] + "." + ext))
"""


# Peers that start a process per file or take seconds per picture here run on
# the first files only (the folder sub/); their time is scaled to the whole
# folder and marked so.
SCALED = ("ImageMagick", "vips loop")


def commands(job, cli, tmp, kind):
    """The commands of one job on the folder of one kind of input: BMP
    pictures into BMP files, or PNG or JPEG pictures thresholded into 1-bit
    PNG files (the job most users of small files run)."""
    out = os.path.join(tmp, "out")
    nproc = len(os.sched_getaffinity(0))
    op = ["--threshold", "128"] if job == "threshold" else ["--rotate", "90"]
    q = lambda s: "'" + s.replace("'", "'\\''") + "'"
    ext = {"bmp": "bmp", "png": "png", "jpeg": "jpg"}[kind]
    out_ext = "bmp" if kind == "bmp" else "png"
    if out_ext != "bmp":
        op += ["--format", "png"]
    ops = " ".join(op)
    # ImageMagick has no min over channels in mogrify: a grey threshold stands
    # in (same work per pixel, other pixels). The rotation is the same job.
    im_op = "-threshold 50% -type bilevel" if job == "threshold" else "-rotate 90"
    if out_ext != "bmp":
        im_op = "-format png " + im_op
    vips_cmd = ("vips relational_const \"$f\" \"$o.v\" more 128 && vips bandbool \"$o.v\" \"$o\" and"
                if job == "threshold" else "vips rot \"$f\" \"$o\" d90")
    ins = os.path.join(tmp, "in-" + kind)
    sub = os.path.join(tmp, "sub-" + kind)
    yield "cp -r (floor)", f"cp -r {q(ins)} {q(out)}", None
    yield "bmpfx-cli, one process", f"{q(cli)} -q {ops} --out-dir {q(out)} {q(ins)}/*.{ext}", None
    yield f"xargs -P {nproc} of single bmpfx-cli runs", (
        f"mkdir {q(out)} && cd {q(ins)} && ls | sed 's/[.][^.]*$//' | "
        f"xargs -P {nproc} -I{{}} {q(cli)} {{}}.{ext} {ops} -o {q(out)}/{{}}.{out_ext}"), None
    yield "ImageMagick mogrify -path", f"mkdir {q(out)} && mogrify -path {q(out)} {im_op} {q(sub)}/*.{ext}", "mogrify"
    yield "GraphicsMagick gm mogrify -output-directory", (
        f"mkdir {q(out)} && cd {q(ins)} && gm mogrify -output-directory {q(out)} {im_op} *.{ext}"), "gm"
    if kind == "bmp":
        yield "vips loop (a process per file; .v output)", (
            f"mkdir {q(out)} && for f in {q(sub)}/*.bmp; do o={q(out)}/$(basename \"$f\" .bmp).v; "
            f"{vips_cmd} || exit 1; done"), "vips"
    yield "Pillow loop (one Python process)", (
        f"mkdir {q(out)} && /usr/bin/python3 -c {q(PILLOW_LOOP)} {q(ins)} {q(out)} {job} {out_ext}"), "/usr/bin/python3"


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)) if os.path.isdir(folder) else 0


def run(timeit, tmp, shell):
    out = os.path.join(tmp, "out")
    shutil.rmtree(out, ignore_errors=True)
    report = os.path.join(tmp, "report")
    subprocess.run([timeit, report, "/bin/sh", "-c", shell], check=False, stdout=subprocess.DEVNULL)
    with open(report) as f:
        wall, cpu, rss, status = f.read().split()[:4]
    return float(wall), int(rss), int(status), folder_bytes(out), len(os.listdir(out)) if os.path.isdir(out) else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--timeit", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--slow-rounds", type=int, default=1, help="rounds for commands over 10 s")
    ap.add_argument("--jobs", nargs="*", default=["threshold", "rotate90"])
    ap.add_argument("--inputs", nargs="*", default=["bmp"], choices=["bmp", "png", "jpeg"],
                    help="kinds of input folder; PNG and JPEG run the threshold job into 1-bit PNG")
    ap.add_argument("--sub-files", type=int, default=50, help="files for the slow peers, scaled up")
    a = ap.parse_args()
    width, height = map(int, a.size.split("x"))
    print(f"making {a.files} pictures of {width} x {height} ...", file=sys.stderr)
    make_folder(os.path.join(a.tmp, "in-bmp"), a.files, width, height)
    for kind in a.inputs:
        ext = {"bmp": "bmp", "png": "png", "jpeg": "jpg"}[kind]
        ins = os.path.join(a.tmp, "in-" + kind)
        if kind != "bmp":
            make_folder(ins, a.files, width, height, ext, os.path.join(a.tmp, "in-bmp"))
        os.makedirs(os.path.join(a.tmp, "sub-" + kind))
        for name in sorted(os.listdir(ins))[:a.sub_files]:
            shutil.copyfile(os.path.join(ins, name), os.path.join(a.tmp, "sub-" + kind, name))
    print(f"# Batch: {a.files} pictures of {width} x {height}, 24-bit, "
          f"{len(os.sched_getaffinity(0))} processors\n")
    for kind in a.inputs:
        for job in a.jobs if kind == "bmp" else ["threshold"]:
            run_job(a, kind, job)


def run_job(a, kind, job):
    cmds = [(n, c) for n, c, need in commands(job, a.cli, a.tmp, kind) if need is None or shutil.which(need)]
    times = {n: [] for n, _ in cmds}
    rss = {n: 0 for n, _ in cmds}
    sizes = {n: 0 for n, _ in cmds}
    failed = set()
    for r in range(a.rounds):
        order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
        for name, shell in order:
            if times[name] and min(times[name]) > 10000 and len(times[name]) >= a.slow_rounds:
                continue
            wall, peak, status, size, count = run(a.timeit, a.tmp, shell)
            if status != 0:
                failed.add(name)
            times[name].append(wall)
            rss[name] = max(rss[name], peak)
            sizes[name] = size / count if count else 0
            print(f"{kind} {job} round {r + 1}: {name}: {wall:.0f} ms", file=sys.stderr)
    floor = statistics.median(times[cmds[0][0]])
    into = "BMP" if kind == "bmp" else "1-bit PNG"
    print(f"## {kind.upper()} {job} into {into}\n")
    print("| command | median wall ms | runs | × cp -r | peak RSS MiB | mean output bytes |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, _ in cmds:
        m = statistics.median(times[name])
        mark = " (failed)" if name in failed else ""
        if name.startswith(SCALED) and a.sub_files < a.files:
            m *= a.files / a.sub_files
            mark += f" (timed on {a.sub_files} files, scaled)"
        print(f"| {name}{mark} | {m:.0f} | {len(times[name])} | {m / floor:.2f} | {rss[name] / 1024:.1f} "
              f"| {sizes[name]:.0f} |")
    print()


if __name__ == "__main__":
    main()
