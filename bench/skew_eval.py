"""Skew finders side by side on pages of known skew: bench/skew runs it.

    /usr/bin/python3 bench/skew_eval.py --cli BMPFX_CLI --timeit TIMEIT --tmp DIR
        [--leptonica SKEW_LEPTONICA] [--rounds N] SET_DIR...

Each SET_DIR holds pages and angles.tsv (file, skew, class, layout, dpi; skew
clockwise as shown, as ../shared/scan/README.md says). Every finder is run as
a whole process per page, the commands interleaved in rounds (the order
turning each round); the first run gives the angle, the median of the runs
the time. Prints a Markdown table per set on stdout.

Finders: `bmpfx-cli --info --json` ("skew"); Leptonica's pixFindSkew (sweep
+-7 deg) and its wide search (+-15 deg) through skew_leptonica.c on the
page cut at grey 130, as its own deskew does; ImageMagick `-deskew 40%`
(`%[deskew:angle]`, whose sign is the opposite of ours). `cat IN > OUT` is
the floor the times are divided by.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

IMAGEMAGICK = "/usr/bin/convert"  # Debian's; not a wrapper of the same name earlier on PATH


def read_set(folder):
    pages = []
    with open(os.path.join(folder, "angles.tsv")) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            if not line.strip():
                continue
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            pages.append({"path": os.path.join(folder, row["file"]), "skew": float(row["skew"]),
                          "class": row["class"], "layout": row.get("layout", "")})
    return pages


def parse_bmpfx(out):
    info = json.loads(out)
    return float(info.get("skew", 0.0))


def parse_tab(out):
    return float(out.split("\t")[1])


def parse_imagemagick(out):
    return -float(out.strip())


def finders(args):
    found = [("bmpfx-cli --info --json", lambda p: [args.cli, "--info", "--json", p], parse_bmpfx)]
    if args.leptonica:
        found.append(("Leptonica pixFindSkew (+-7)", lambda p: [args.leptonica, "default", p], parse_tab))
        found.append(("Leptonica sweep+search +-15", lambda p: [args.leptonica, "wide", p], parse_tab))
    if os.access(IMAGEMAGICK, os.X_OK):
        found.append(("ImageMagick -deskew 40%",
                      lambda p: [IMAGEMAGICK, p, "-deskew", "40%", "-format", "%[deskew:angle]", "info:"],
                      parse_imagemagick))
    return found


def run(argv, args, stdout_path):
    """Wall ms, cpu ms and stdout of one whole process (timed by timeit)."""
    report = os.path.join(args.tmp, "report")
    with open(stdout_path, "w") as out:
        subprocess.run([args.timeit, report] + argv, stdout=out, stderr=subprocess.DEVNULL, check=False)
    with open(report) as f:
        wall, cpu, _rss, status = f.read().split()
    with open(stdout_path) as f:
        text = f.read()
    return float(wall), float(cpu), text, int(status)


def measure(pages, args):
    names = [n for n, _, _ in finders(args)] + ["floor: cat IN > OUT"]
    commands = {n: (mk, parse) for n, mk, parse in finders(args)}
    copy = os.path.join(args.tmp, "copy")
    results = {n: {"angle": {}, "wall": {}, "cpu": {}} for n in names}
    stdout_path = os.path.join(args.tmp, "stdout")
    for r in range(args.rounds):
        for i, page in enumerate(pages):
            order = names[(r + i) % len(names):] + names[:(r + i) % len(names)]
            for name in order:
                if name.startswith("floor"):
                    argv = ["sh", "-c", 'cat "$1" > "$2"', "sh", page["path"], copy]
                    parse = None
                else:
                    mk, parse = commands[name]
                    argv = mk(page["path"])
                wall, cpu, text, status = run(argv, args, stdout_path)
                res = results[name]
                res["wall"].setdefault(page["path"], []).append(wall)
                res["cpu"].setdefault(page["path"], []).append(cpu)
                if parse and page["path"] not in res["angle"]:
                    try:
                        res["angle"][page["path"]] = parse(text) if status == 0 else None
                    except (ValueError, IndexError, KeyError):
                        res["angle"][page["path"]] = None
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
    return names, results


def table(title, pages, names, results):
    text = [p for p in pages if p["class"] == "text"]
    other = [p for p in pages if p["class"] != "text"]
    cat = statistics.median(statistics.median(v) for v in results[names[-1]]["wall"].values())
    lines = ["### %s: %d text pages, %d blank or photographs" % (title, len(text), len(other)), "",
             "| finder | mean error | within 0.1 deg | within 0.5 deg | worst | blank/photo max turn "
             "| ms a page (wall) | cpu ms | x cat |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name in names:
        res = results[name]
        wall = statistics.median(statistics.median(v) for v in res["wall"].values())
        cpu = statistics.median(statistics.median(v) for v in res["cpu"].values())
        if name.startswith("floor"):
            lines.append("| %s | | | | | | %.1f | %.1f | 1.00 |" % (name, wall, cpu))
            continue
        # a finder that failed on a page is counted as 0 (no turn)
        errors = [abs((res["angle"].get(p["path"]) or 0.0) - p["skew"]) for p in text]
        turns = [abs(res["angle"].get(p["path"]) or 0.0) for p in other]
        lines.append("| %s | %.3f | %.0f %% | %.0f %% | %.2f | %s | %.1f | %.1f | %.2f |" % (
            name, statistics.mean(errors) if errors else 0, 100.0 * sum(e <= 0.1 for e in errors) / max(1, len(errors)),
            100.0 * sum(e <= 0.5 for e in errors) / max(1, len(errors)), max(errors) if errors else 0,
            "%.2f" % max(turns) if turns else "-", wall, cpu, wall / cat))
    return "\n".join(lines)


def worst_pages(pages, names, results, count=6):
    out = []
    res = results[names[0]]
    scored = sorted(pages, key=lambda p: -abs((res["angle"].get(p["path"]) or 0.0) - p["skew"]))
    for p in scored[:count]:
        row = "- %s (%s, %s, %+.2f):" % (os.path.basename(p["path"]), p["class"], p["layout"], p["skew"])
        for name in names[:-1]:
            a = results[name]["angle"].get(p["path"])
            row += " %s %s;" % (name.split()[0], "failed" if a is None else "%+.2f" % a)
        out.append(row)
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--timeit", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--leptonica")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("sets", nargs="+")
    args = ap.parse_args()
    load = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else ["?"] * 3
    print("## Skew finders, whole processes, %d interleaved rounds (load before: %s)\n" % (args.rounds, " ".join(load)))
    for folder in args.sets:
        pages = read_set(folder)
        names, results = measure(pages, args)
        print(table(os.path.basename(os.path.normpath(folder)), pages, names, results))
        print("\nLargest errors of bmpfx-cli, with the peers' angles on the same pages:\n")
        print(worst_pages(pages, names, results))
        print()
    load = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else ["?"] * 3
    print("Load after: %s" % " ".join(load))
    shutil.rmtree(os.path.join(args.tmp, "copy"), ignore_errors=True)


if __name__ == "__main__":
    main()
