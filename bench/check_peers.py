"""Does each peer compute what bmpfx computes? Runs every timed command once
on a noise picture of 1201 x 803 (odd width, so rows are padded) and compares its
output with bmpfx-cli's: size, and the fraction of pixels that are equal.
When bmpfx-cli cannot do the job, the comparison is against a model of the
job written here in numpy (the model is also checked against bmpfx-cli).

    /usr/bin/python3 check_peers.py --cli PATH/bmpfx-cli [--floor EXE] [--jobs ...]
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
import pictures  # noqa: E402


# ---- models of bmpfx's jobs ------------------------------------------------

def model_rotate(rgb, angle):
    """Inverse mapping with nearest sampling, stepping the source position
    along each row by additions in extended precision, as bmpfx does."""
    ld = np.longdouble
    h, w = rgb.shape[:2]
    pi = (ld(0xC90FDAA2) * ld(2.0) ** 32 + ld(0x2168C235)) * ld(2.0) ** -62
    theta = (ld(angle) * pi) / ld(180)
    c, s = np.cos(theta), np.sin(theta)
    tw, th = peers.rotated_size(w, h, angle)
    half = ld(0.5)
    xs = (ld(w) / 2 - (ld(tw) / 2 - half) * c) - (ld(th) / 2 - half) * s
    ys = (ld(h) / 2 - (ld(tw) / 2 - half) * -s) - (ld(th) / 2 - half) * c
    out = np.zeros((th, tw, 3), np.uint8)
    steps_x = np.full(tw + 1, c, dtype=ld)
    steps_y = np.full(tw + 1, -s, dtype=ld)
    for r in range(th):
        steps_x[0], steps_y[0] = xs, ys
        px = np.cumsum(steps_x)  # sequential sums: the same roundings as the loop
        py = np.cumsum(steps_y)
        x = np.floor(px[:tw]).astype(np.int64)
        y = np.floor(py[:tw]).astype(np.int64)
        inside = (x >= 0) & (x < w) & (y >= 0) & (y < h)
        out[r, inside] = rgb[y[inside], x[inside]]
        xs = (s - ld(tw) * c) + px[tw]
        ys = (c - ld(tw) * -s) + py[tw]
    return out


def model(job, rgb):
    if job == "roundtrip":
        return rgb
    if job == "threshold":
        return rgb.min(axis=2) > peers.THRESHOLD
    return model_rotate(rgb, 90 if job == "rotate90" else 30)


# ---- reading and comparing -------------------------------------------------

def bmp_bits(path):
    with open(path, "rb") as f:
        head = f.read(30)
    if len(head) < 30 or head[:2] != b"BM":
        return None
    return int.from_bytes(head[28:30], "little")


def read_picture(job, path):
    from PIL import Image

    with Image.open(path) as im:
        if job == "threshold":
            return np.asarray(im.convert("L")) > 127
        return np.asarray(im.convert("RGB"))


def compare(got, want):
    """(same size, fraction of equal pixels, note). Pictures of different
    sizes are compared on the overlap that matches best."""
    gh, gw = got.shape[:2]
    wh, ww = want.shape[:2]
    best = 0.0
    for oy in range(abs(gh - wh) + 1):
        for ox in range(abs(gw - ww) + 1):
            h, w = min(gh, wh), min(gw, ww)
            gy, gx = (oy if gh > wh else 0), (ox if gw > ww else 0)
            wy, wx = (oy if wh > gh else 0), (ox if ww > gw else 0)
            a = got[gy:gy + h, gx:gx + w]
            b = want[wy:wy + h, wx:wx + w]
            eq = (a == b) if a.ndim == 2 else (a == b).all(axis=2)
            best = max(best, float(eq.mean()) if eq.size else 0.0)
    same = (gh, gw) == (wh, ww)
    note = "" if same else f"size {gw}x{gh}, not {ww}x{wh}; best overlap"
    return same, best, note


def describe(same, frac, note, bits):
    pct = f"{100 * frac:.3f}".rstrip("0").rstrip(".") + " %"
    if same and frac == 1.0:
        text = "same pixels"
    elif same:
        text = f"{pct} pixels equal"
    else:
        text = f"{note} {pct} equal"
    return text + (f", {bits}-bit file" if bits else "")


def run_checks(cli, floor_exe=None, jobs=peers.JOBS, log=print, extra=True):
    """Returns {job: {command name: text}} and the name of what each job was
    compared with ({job: "bmpfx-cli" | "model"})."""
    results, reference = {}, {}
    with tempfile.TemporaryDirectory(prefix="bmpfx-check-") as tmp:
        src = os.path.join(tmp, "small.bmp")
        rgb = pictures.small_picture()
        pictures.write_bmp24(src, rgb)
        h, w = rgb.shape[:2]
        for job in jobs:
            want_model = model(job, rgb)
            cmds = peers.commands(job, src, tmp, w, h, cli, floor_exe, extra)
            outputs = {}
            for cmd in cmds:
                if cmd.name == peers.CAT:
                    continue
                missing = cmd.missing()
                if missing:
                    outputs[cmd.name] = (None, f"missing: {missing}")
                    continue
                try:
                    p = subprocess.run(cmd.argv, shell=cmd.shell, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       timeout=120)
                    if p.returncode != 0 or not os.path.exists(cmd.output):
                        err = p.stderr.decode(errors="replace").strip().splitlines()
                        outputs[cmd.name] = (None, f"failed (exit {p.returncode})"
                                             + (f": {err[-1][:120]}" if err else ""))
                        continue
                    outputs[cmd.name] = ((read_picture(job, cmd.output), bmp_bits(cmd.output)), "")
                except Exception as e:  # a broken peer is a finding, not a crash
                    outputs[cmd.name] = (None, f"failed: {type(e).__name__}: {e}"[:160])
            bm = outputs.get("bmpfx-cli", (None, "missing"))
            if bm[0] is not None:
                want, reference[job] = bm[0][0], "bmpfx-cli"
                same, frac, note = compare(bm[0][0], want_model)
                results.setdefault("_model", {})[job] = describe(same, frac, note, None)
                log(f"check {job}: bmpfx-cli vs the model here: {results['_model'][job]}")
            else:
                want, reference[job] = want_model, "model"
                log(f"check {job}: bmpfx-cli {bm[1]}; peers compared with the model")
            results[job] = {}
            for name, (got, why) in outputs.items():
                if got is None:
                    results[job][name] = why
                    continue
                pic, bits = got
                same, frac, note = compare(pic, want)
                text = describe(same, frac, note, bits)
                results[job][name] = text
                log(f"check {job}: {name}: {text}")
    return results, reference


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--floor", default=None)
    ap.add_argument("--jobs", nargs="+", choices=peers.JOBS, default=list(peers.JOBS))
    a = ap.parse_args()
    results, reference = run_checks(os.path.abspath(a.cli), a.floor, a.jobs, log=lambda s: None)
    for job in a.jobs:
        print(f"\n### {job}: compared with {reference[job]}\n")
        if job in results.get("_model", {}):
            print(f"bmpfx-cli against the model here: {results['_model'][job]}\n")
        print("| command | result on a %d x %d noise picture |\n|---|---|" % pictures.SMALL_SIZE)
        for name, text in results[job].items():
            print(f"| {name} | {text} |")


if __name__ == "__main__":
    main()
