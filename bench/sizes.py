"""bench/run --sizes: how bmpfx-cli's time and memory grow with the picture.

Each job on pictures from 1 MP up to the size bound (a picture's 32-bit form
within 2 GiB, 536 870 912 pixels), beside `cat IN > OUT` of the same file:

  - 24-bit: 1 MP, 24 MP, 100 MP;
  - 8-bit: 24 MP, 100 MP and the largest square within the bound (about
    537 MP; for rotate 30 the largest square whose turned canvas is within
    the bound, about 288 MP, since the canvas grows by a factor of about 1.87).

With --narrow instead: rotate 90 and rotate 30 of 1-bit, 4-bit and 32-bit
(10-10-10 bit fields) pictures of 24 MP and 100 MP, the forms the rotation
reads through tables.

Pictures up to 100 MP get --rounds runs (medians), larger ones a single run;
every job first gets one untimed round.
The table gives ms, ns per source pixel, the peak resident set and what the
job needs to hold at the least: the source (its rows are read whole) plus the
result in memory, or for a streamed rotation the source plus two band blocks
(the result goes to its file band by band).
"""

import os
import statistics

import numpy as np

import peers
import pictures

BOUND_PIXELS = (1 << 31) // 4
BAND_ROWS = 128  # rows of the result in one band block of the streamed rotation, at most


MASKS32 = (0x3FF00000, 0x000FFC00, 0x000003FF)  # the bit fields of a 32-bit picture


def write_bmp(path, width, height, bits, seed=3):
    """A bottom-up BMP of grey gradients and noise, written in slices so that
    a picture near the bound needs little memory to make: through a grey
    colour table for 1, 4 and 8 bits, in 10-10-10 bit fields for 32 bits."""
    import struct

    row_bytes = stride(width, bits)
    entries = 1 << bits if bits <= 8 else 0
    if bits <= 8:
        table = np.zeros((entries, 4), np.uint8)
        table[:, 0] = table[:, 1] = table[:, 2] = np.arange(entries) * 255 // (entries - 1)
        extra = table.tobytes()
    else:
        extra = struct.pack("<III", *MASKS32)
    offset = 54 + len(extra)
    size = offset + row_bytes * height
    header = struct.pack("<2sIHHI", b"BM", size if size < 1 << 32 else 0, 0, 0, offset)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 3 if bits == 32 else 0, row_bytes * height,
                          2835, 2835, entries, 0)
    rng = np.random.default_rng(seed)
    grey_width = stride(width, 8)  # the noise of the 8-bit picture, whatever the form
    x = np.arange(grey_width, dtype=np.uint32)[None, :]
    with open(path, "wb") as f:
        f.write(header)
        f.write(extra)
        step = max(1, (64 << 20) // max(row_bytes, grey_width))
        for y0 in range(0, height, step):
            y = np.arange(y0, min(y0 + step, height), dtype=np.uint32)[:, None]
            grey = ((x * 255 // max(width - 1, 1) + y * 3) & 0xFF).astype(np.uint8)
            grey += rng.integers(0, 32, size=grey.shape, dtype=np.uint8)
            grey = grey[:, :width]
            if bits == 8:
                pixels = grey
            elif bits == 4:
                nibbles = np.zeros((grey.shape[0], width + 1), np.uint8)
                nibbles[:, :width] = grey >> 4
                pixels = (nibbles[:, 0:width:2] << 4) | nibbles[:, 1:width + 1:2]
            elif bits == 1:
                pixels = np.packbits(grey >= 128, axis=1)
            else:
                v = grey.astype(np.uint32) * 4
                pixels = ((v << 20) | (v << 10) | v).view(np.uint8)
            rows = np.zeros((grey.shape[0], row_bytes), np.uint8)
            rows[:, :pixels.shape[1]] = pixels
            rows.tofile(f)


def largest_square(turned_bound):
    """The largest n whose n x n picture turned by 30 deg has a canvas of at
    most turned_bound pixels."""
    lo, hi = 1, 1 << 16
    while lo < hi:
        mid = (lo + hi + 1) // 2
        tw, th = peers.rotated_size(mid, mid, 30)
        if tw * th <= turned_bound:
            lo = mid
        else:
            hi = mid - 1
    return lo


def stride(w, bits):
    return (w * bits + 31) // 32 * 4


def least_bytes(job, width, height, bits):
    """What the job must hold: the source rows and the result picture, or for
    a rotation (streamed to its file) the source rows and two band blocks."""
    source = stride(width, bits) * height
    if job == "roundtrip":
        return source  # the result is the source
    if job == "threshold":
        return source + stride(width, 1) * height
    tw, _ = peers.rotated_size(width, height, 90 if job == "rotate90" else 30)
    return source + 2 * BAND_ROWS * stride(tw, 24)


def main(a, run_once, git_commit, log):
    import datetime
    import time

    from peers import Command

    cli = os.path.abspath(a.cli)
    tmp = a.tmp
    errfile = os.path.join(tmp, "stderr.txt")
    side = int(BOUND_PIXELS ** 0.5)
    turned = largest_square(BOUND_PIXELS)
    # (label, width, height, bits, jobs)
    plan = [("1 MP", 1224, 817, 24, peers.JOBS), ("24 MP", 6000, 4000, 24, peers.JOBS),
            ("100 MP", 12248, 8165, 24, peers.JOBS),
            ("24 MP", 6000, 4000, 8, peers.JOBS), ("100 MP", 12248, 8165, 8, peers.JOBS),
            (f"{side * side / 1e6:.0f} MP", side, side, 8, ("roundtrip", "threshold", "rotate90")),
            (f"{turned * turned / 1e6:.0f} MP", turned, turned, 8, ("rotate30",))]
    if a.narrow:
        plan = [(label, w, h, bits, ("rotate90", "rotate30"))
                for bits in (1, 4, 32) for label, w, h in (("24 MP", 6000, 4000), ("100 MP", 12248, 8165))]
    if a.jobs:
        plan = [(l, w, h, b, [j for j in jobs if j in a.jobs]) for l, w, h, b, jobs in plan]
    started = time.time()
    rows = []
    for label, w, h, bits, jobs in plan:
        if not jobs:
            continue
        src = os.path.join(tmp, f"size-{w}x{h}-{bits}.bmp")
        log(f"making {w} x {h} {bits}-bit ...")
        if bits == 24:
            pictures.write_bmp24(src, pictures.big_picture(w, h))
        else:
            write_bmp(src, w, h, bits)
        # The making left the file's pages to be written back: done before
        # the timing, so that the disk's work does not fall into it.
        os.sync()
        runs = a.rounds if w * h <= 110_000_000 else 1
        for job in jobs:
            ops = {"roundtrip": [], "threshold": ["--threshold", str(peers.THRESHOLD)],
                   "rotate90": ["--rotate", "90"], "rotate30": ["--rotate", "30"]}[job]
            out = os.path.join(tmp, "size-out.bmp")
            cat = Command(peers.CAT, "floor", ["sh", "-c", f"cat '{src}' > '{out}'"], out)
            cmd = Command("bmpfx-cli", "bmpfx", [cli, src, *ops, "-o", out], out)
            walls, cats, rss, fail = [], [], [], ""
            # One round untimed first: on a virtual machine the first use of
            # memory since boot (here the page cache of a 1.6 GB result) costs
            # the host's first touches, several times the job itself.
            for c in (cat, cmd):
                run_once(c, errfile, a.timeit)
            for _ in range(runs):
                for c, into in ((cat, cats), (cmd, walls)):
                    # The last output is deleted and the deletion written out
                    # before the run: on a file system mounted with discard,
                    # freeing the blocks of a large file that reached the disk
                    # otherwise stalls the next writer for seconds.
                    if os.path.exists(out):
                        os.unlink(out)
                    os.sync()
                    wall, _, peak, code = run_once(c, errfile, a.timeit)
                    if code != 0:
                        fail = f"exit {code}"
                    into.append(wall)
                    if c is cmd:
                        rss.append(peak)
            if os.path.exists(out):
                os.unlink(out)
            need = least_bytes(job, w, h, bits)
            ms, cat_ms = statistics.median(walls), statistics.median(cats)
            rows.append((label, f"{w} x {h}", "32 bf" if bits == 32 else bits, job, ms, ms * 1e6 / (w * h), ms / cat_ms, max(rss),
                         need / 2**20, runs, fail))
            log(f"  {label} {bits}-bit {job}: {ms:.0f} ms")
        os.unlink(src)

    p = print
    p("## bmpfx-cli as the picture grows\n")
    p(f"- commit {git_commit(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))}, "
      f"{datetime.datetime.now():%Y-%m-%d %H:%M}; {os.cpu_count()} cores, load average "
      f"{os.getloadavg()[0]:.2f} at the end; total {time.time() - started:.0f} s")
    p("- ms: median wall time of the whole process (n runs); ns/px: per source pixel; ×cat: to "
      "`cat IN > OUT` of the same file in the same runs")
    p("- least: the source rows plus the result in memory, or for a streamed rotation the source "
      "plus two band blocks of 128 result rows; a round trip's result shares the source's rows; "
      "RSS: the peak resident set\n")
    p("| picture | size | bits | job | ms | ns/px | ×cat | RSS MB | least MB | n |")
    p("|---|---|---:|---|---:|---:|---:|---:|---:|---:|")
    for label, size, bits, job, ms, nspx, xcat, rss, need, n, fail in rows:
        p(f"| {label} | {size} | {bits} | {job} | {ms:.0f} | {nspx:.2f} | {xcat:.2f} | {rss:.0f} | "
          f"{need:.0f} | {n}{' ' + fail if fail else ''} |")
