#!/usr/bin/python3
"""Where one bmpfx-cli job spends its processor time, part by part.

    bench/phases.py [--rounds N] [--cli PATH] -- ARGS...

Runs `bmpfx-cli ARGS` N times (default 7) under `perf record` (software
clock at 1 kHz, with call chains: faster sampling inflates the clearing of
fresh pages many times over on virtual machines), deletes the output (-o) before each run, and splits
each run's samples among the parts of a job:

    start-up   the dynamic loader and everything before main
    read       pread of the source, without the clearing of fresh pages
    clearing   the kernel clearing fresh pages (first touches)
    kernel     bmpfx's own pixel work (imaging::, threshold and rotation)
    write      pwrite/write and copy_file_range into the page cache
    rename     link, rename, unlink of the hidden file
    exit       unmapping and process teardown
    other      the rest

The table gives the median CPU ms of each part over the runs (parts on two
threads add up to more than the wall time; the wall time is not given, as
perf's own start-up would swamp it), and the leaf functions that make up
most of "other".
Needs perf (Debian's linux-perf); measures, never asserts.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

FREQ = 1000

# The first matching frame from the leaf up decides; order matters where
# frames nest (clearing happens inside read and inside the kernel's first
# touches).
PARTS = [
    ("clearing", ("clear_page", "folio_zero_user", "clear_huge_page")),
    ("start-up", ("_dl_", "dl_main", "__libc_start_call_main_init")),
    ("read", ("__libc_pread", "__libc_read", "pread64", "ksys_pread64", "ksys_read")),
    ("write", ("__libc_pwrite", "__libc_write", "copy_file_range", "ksys_pwrite64", "ksys_write")),
    ("rename", ("rename", "linkat", "unlinkat", "do_renameat2")),
    ("exit", ("exit_mmap", "do_exit", "__munmap", "munmap")),
    ("kernel", ("imaging::",)),
]


def classify(stack):
    for name, keys in PARTS:
        for frame in stack:
            if any(k in frame for k in keys):
                return name
    return "other"


def run_once(cli, args, out, data):
    if out and os.path.exists(out):
        os.unlink(out)
    cmd = ["perf", "record", "-q", "-F", str(FREQ), "-g", "-o", data, "--", cli] + args
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], check=True, capture_output=True,
                            text=True).stdout
    counts = {}
    others = {}
    for block in script.split("\n\n"):
        stack = [line.strip().partition(" ")[2] for line in block.splitlines() if line.strip()]
        if stack:
            part = classify(stack)
            counts[part] = counts.get(part, 0) + 1
            if part == "other":
                others[stack[0]] = others.get(stack[0], 0) + 1
    return {k: v * 1000.0 / FREQ for k, v in counts.items()}, others


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cli", default=None)
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.args[1:] if a.args[:1] == ["--"] else a.args
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cli = a.cli or os.path.join(root, "build-bench", "bin", "bmpfx-cli")
    out = args[args.index("-o") + 1] if "-o" in args else None
    names = [p[0] for p in PARTS] + ["other"]
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.rounds):
            runs.append(run_once(cli, args, out, os.path.join(tmp, "perf.data")))
    print(f"bmpfx-cli {' '.join(args)}: {a.rounds} runs, perf at {FREQ} Hz, CPU ms per part (medians)\n")
    print("| part | CPU ms |")
    print("|---|---:|")
    for n in names:
        print(f"| {n} | {statistics.median(r[0].get(n, 0.0) for r in runs):.1f} |")
    print(f"| all | {statistics.median(sum(r[0].values()) for r in runs):.1f} |")
    leaves = {}
    for _, others in runs:
        for k, v in others.items():
            leaves[k] = leaves.get(k, 0) + v
    top = sorted(leaves.items(), key=lambda kv: -kv[1])[:6]
    print("\nmost of other: " + ", ".join(f"{k} {v * 1000.0 / FREQ / len(runs):.1f} ms" for k, v in top))


if __name__ == "__main__":
    sys.exit(main())
