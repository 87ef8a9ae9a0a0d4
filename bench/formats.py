"""The format jobs: bmpfx-cli reading a PNG or BMP picture and writing PNG or
TIFF, against the same job into BMP (the ratio) and the peers doing the same
job into the same kind of file with their default settings (time and size;
black and white into TIFF with Group 4, as bmpfx-cli writes it). Then the
same picture as TIFF inputs, LZW, Deflate and JPEG, in strips as Pillow
writes them (at most 64 KB of rows each), thresholded into a 1-bit BMP and into
TIFF. Every input has `cat IN > OUT` beside it, the floor.

    /usr/bin/python3 formats.py --cli PATH/bmpfx-cli --tmp DIR [--rounds N] [--size WxH]
                                [--inputs bmp png tiff-lzw tiff-deflate tiff-jpeg] [--tiff-outputs bmp tif]
                                [--compare PATH]

--compare times a second bmpfx-cli (another build) beside the first, in the
same rounds.

Run by bench/run --formats. The peers' commands are the ones of the BMP jobs
(peers.py) with the output file's extension changed, so that each writes the
format it would pick for that name. Prints a Markdown table on stdout."""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

import peers
import pictures

JOBS = [  # (job of peers.py, bmpfx-cli operation, output extension)
    ("threshold", ["--threshold", str(peers.THRESHOLD)], "png"),
    ("threshold", ["--threshold", str(peers.THRESHOLD)], "tif"),
    ("rotate30", ["--rotate", "30"], "png"),
]
TIFF_JOBS = [
    ("threshold", ["--threshold", str(peers.THRESHOLD)], "bmp"),
    ("threshold", ["--threshold", str(peers.THRESHOLD)], "tif"),
]
# TIFF inputs: Pillow's compression name for each.
TIFF_INPUTS = {"tiff-lzw": "tiff_lzw", "tiff-deflate": "tiff_adobe_deflate", "tiff-jpeg": "jpeg"}
INPUTS = ("bmp", "png", *TIFF_INPUTS)


def retarget(cmd, ext, job):
    """The command writing `ext` instead of BMP: the output renamed, the
    Magicks' BMP3: prefix dropped, vips saving with its own PNG or TIFF
    writer instead of ImageMagick's BMP one. A black-and-white result goes
    into TIFF with Group 4, as bmpfx-cli writes it; otherwise each peer keeps
    its defaults for the format."""
    if ext == "bmp":
        return cmd
    new = cmd.output[: -len(".bmp")] + "." + ext
    group4 = ext == "tif" and job == "threshold"
    writer = {"png": "pngsave", "tif": "tiffsave"}[ext]
    saver = writer + (" --compression ccittfax4" if group4 else "")

    def fix(a):
        a = a.replace("magicksave", saver).replace(" --format bmp", "")
        return a.replace("BMP3:" + cmd.output, new).replace(cmd.output, new)

    argv = fix(cmd.argv) if cmd.shell else [fix(a) for a in cmd.argv]
    if group4 and not cmd.shell and argv[0] in ("convert", "gm"):
        argv = argv[:-1] + ["-compress", "Group4", argv[-1]]
    name = cmd.name.replace("magicksave", writer)
    return peers.Command(name, cmd.kind, argv, new, cmd.extra, cmd.note, cmd.needs, cmd.shell)


def run(cmd):
    """Wall seconds, CPU seconds (the command and its children), exit code."""
    for f in [cmd.output, *cmd.extra]:
        if os.path.exists(f):
            os.unlink(f)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(cmd.argv, shell=cmd.shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default="6000x4000")
    ap.add_argument("--tiff-outputs", nargs="+", choices=("bmp", "tif"), default=["bmp", "tif"],
                    help="what the TIFF inputs are thresholded into")
    ap.add_argument("--compare", help="another bmpfx-cli, timed beside --cli")
    ap.add_argument("--inputs", nargs="+", choices=INPUTS, default=list(INPUTS))
    a = ap.parse_args()
    width, height = map(int, a.size.split("x"))
    bmp = os.path.join(a.tmp, f"in-{width}x{height}.bmp")
    print(f"making the {width} x {height} picture ...", file=sys.stderr)
    pictures.write_bmp24(bmp, pictures.big_picture(width, height))
    inputs = []  # (name shown, file, jobs)
    for name in a.inputs:
        if name == "bmp":
            inputs.append(("BMP", bmp, JOBS))
        elif name == "png":
            png = os.path.join(a.tmp, f"in-{width}x{height}.png")
            subprocess.run([a.cli, bmp, "-o", png], check=True)
            inputs.append(("PNG", png, JOBS))
        else:
            tif = os.path.join(a.tmp, f"in-{width}x{height}-{name}.tif")
            subprocess.run([peers.PYTHON, "-c", "import sys; from PIL import Image;"
                            " Image.open(sys.argv[1]).save(sys.argv[2], compression=sys.argv[3])",
                            bmp, tif, TIFF_INPUTS[name]], check=True)
            jobs = [j for j in TIFF_JOBS if j[2] in a.tiff_outputs]
            inputs.append(("TIFF " + name[len("tiff-"):].upper(), tif, jobs))

    print(f"# Format jobs, {width} x {height}, median of {a.rounds} interleaved rounds\n")
    print("Wall and CPU seconds; size of the file written. Ratio to .bmp: bmpfx-cli's wall time to the same job"
          " into .bmp. Wall × and size ×: the peer's to bmpfx-cli's (above 1: bmpfx-cli is faster, its file"
          " smaller).\n")
    print("| input | job | command | wall s | CPU s | size | ratio to .bmp | wall × | size × |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for kind, src, jobs in inputs:
        for job, ops, ext in jobs:
            out = os.path.join(a.tmp, f"out-{job}.{ext}")
            base = os.path.join(a.tmp, f"out-{job}-base.bmp")
            cmds = [peers.Command("bmpfx-cli", "bmpfx", [a.cli, src, *ops, "-o", out], out)]
            if a.compare:
                o = os.path.join(a.tmp, f"out-{job}-compare.{ext}")
                cmds.append(peers.Command("bmpfx-cli (--compare)", "compare", [a.compare, src, *ops, "-o", o], o))
            if ext != "bmp":
                cmds.append(peers.Command("bmpfx-cli to .bmp", "bmpfx", [a.cli, src, *ops, "-o", base], base))
            for c in peers.commands(job, src, a.tmp, width, height, a.cli):
                if c.kind == "floor" or (c.kind == "peer" and not c.missing()):
                    cmds.append(retarget(c, ext, job) if c.kind == "peer" else c)
            times = {c.name: [] for c in cmds}
            sizes = {}
            for r in range(a.rounds):
                for c in cmds[r % len(cmds):] + cmds[: r % len(cmds)]:
                    print(f"  {kind} {job} .{ext}: {c.name}", file=sys.stderr)
                    times[c.name].append(run(c))
                    if os.path.exists(c.output):
                        sizes[c.name] = os.path.getsize(c.output)
            ok = {c.name for c in cmds if c.name in sizes and all(code == 0 for _, _, code in times[c.name])}
            wall = {n: statistics.median(x[0] for x in times[n]) for n in ok}
            cpu = {n: statistics.median(x[1] for x in times[n]) for n in ok}
            for c in cmds:
                n = c.name
                if n not in ok:
                    print(f"| {kind} | {job} → .{ext} | {n} | failed | | | | | |")
                    continue
                ratio = against = ""
                if n == "bmpfx-cli" and "bmpfx-cli to .bmp" in ok:
                    ratio = f"{wall[n] / wall['bmpfx-cli to .bmp']:.2f}"
                if c.kind in ("peer", "floor", "compare") and "bmpfx-cli" in ok:
                    against = f"{wall[n] / wall['bmpfx-cli']:.2f} | "
                    against += "" if c.kind == "floor" else f"{sizes[n] / sizes['bmpfx-cli']:.4f}"
                print(f"| {kind} | {job} → .{ext} | {n} | {wall[n]:.2f} | {cpu[n]:.2f} | {sizes[n]:,} | {ratio} |"
                      f" {against or '|'} |")
            for c in cmds:
                if os.path.exists(c.output):
                    os.unlink(c.output)

if __name__ == "__main__":
    main()
