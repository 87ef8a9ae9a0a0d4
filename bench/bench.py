"""Whole-process benchmark of bmpfx-cli against the floors and the peers.

Run through bench/run, which installs the peers, builds bmpfx-cli and
compiles floor.c and timeit.c. Every command is timed as a process from spawn to
exit, in interleaved rounds (every command once a round, the order rotating
from round to round), after one untimed warm-up round. Outputs go beside the
input in one temporary folder and are deleted before each run, so each
command creates its file anew, as `cat IN > OUT` does.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
import pictures  # noqa: E402


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# Commands run under this prefix (`taskset -c 0` with --cores 1).
PREFIX = []


def run_once(cmd, errfile, timeit=None, present=False):
    """(wall ms, cpu ms, peak RSS MB, exit status) of one run of cmd. With the
    small launcher `timeit` the figures are taken by it; without, here (the
    peak RSS then includes this runner's own, which the child inherits).
    present: the output file of the run before is left in place, so that the
    command replaces an existing file (the first run makes it, untimed)."""
    if present and not os.path.exists(cmd.output):
        run_once(cmd, errfile, timeit)
    for p in [cmd.output, *cmd.extra]:
        if present and p == cmd.output:
            continue
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass
    argv = PREFIX + (["sh", "-c", cmd.argv] if cmd.shell else cmd.argv)
    report = errfile + ".timeit"
    if timeit:
        argv = [timeit, report, *argv]
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, errfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    t1 = time.perf_counter()
    code = os.waitstatus_to_exitcode(status)
    wall, cpu, rss = (t1 - t0) * 1e3, (ru.ru_utime + ru.ru_stime) * 1e3, ru.ru_maxrss / 1024
    if timeit and code == 0:
        with open(report) as f:
            wall, cpu, rss_kb, code = f.read().split()
        wall, cpu, rss, code = float(wall), float(cpu), int(rss_kb) / 1024, int(code)
    if code == 0 and not os.path.exists(cmd.output):
        code = -1000  # "succeeded" without writing its file
    return wall, cpu, rss, code


def last_error(errfile, code):
    try:
        with open(errfile, errors="replace") as f:
            lines = [ln.strip() for ln in f if ln.strip()]
    except OSError:
        lines = []
    what = "wrote no output" if code == -1000 else f"exit {code}"
    return f"failed ({what})" + (f": {lines[-1][:140]}" if lines else "")


def bench_job(job, cmds, rounds, budget_ms, tmp, timeit, present=()):
    """Times the commands of one job. Returns {name: result dict}.

    Round 1 runs every command; it finds the failures and how long each
    command takes. A command then gets as many of the further rounds as fit
    in budget_ms of its own time (at least 3 runs in all, at most `rounds`),
    spread evenly over them, so that the slow peers keep the run short and
    still meet the same moments of machine noise as the others."""
    res = {c.name: {"cmd": c, "wall": [], "cpu": [], "rss": [], "status": "ok"} for c in cmds}
    live = []
    for c in cmds:
        missing = c.missing()
        if missing:
            res[c.name]["status"] = f"missing: {missing}"
        else:
            live.append(c)
    errfile = os.path.join(tmp, "stderr.txt")
    runs = {}
    for r in range(rounds):
        k = r % max(len(live), 1)
        for c in live[k:] + live[:k]:
            out = res[c.name]
            if out["status"] != "ok":
                continue
            if r > 0:
                n = runs[c.name] - 1  # further runs, spread over rounds 1 .. rounds-1
                if (r * n) // (rounds - 1) == ((r - 1) * n) // (rounds - 1):
                    continue
            wall, cpu, rss, code = run_once(c, errfile, timeit, c.name in present)
            if code != 0:
                out["status"] = last_error(errfile, code)
                continue
            out["wall"].append(wall)
            out["cpu"].append(cpu)
            out["rss"].append(rss)
            if r == 0:
                runs[c.name] = max(min(round(budget_ms / max(wall, 1)), rounds), min(3, rounds))
        log(f"  {job}: round {r + 1}/{rounds} done")
    for c in cmds:
        for p in [c.output, *c.extra]:
            if os.path.exists(p):
                os.unlink(p)
    return res


def memory_floor(floor_exe, job, src, tmp):
    """The job's memory floor in one process, from floor.c: read, pass and
    write ms (each the best of 5), or None."""
    out = os.path.join(tmp, f"memory-{job}.bmp")
    p = subprocess.run([floor_exe, "--memory", job, src, out], capture_output=True, text=True)
    if p.returncode != 0:
        return None
    return [float(v) for v in p.stdout.split()]


PRESENT = " (output present)"


def fmt_ms(v):
    return f"{v:.0f}" if v >= 10 else f"{v:.1f}"


def fmt_ratio(v):
    return f"{v:.2f}" if v < 10 else f"{v:.1f}"


def git_commit(root):
    try:
        rev = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True, help="bmpfx-cli to time")
    ap.add_argument("--floor", default=None, help="the compiled floor.c: plain C program and memory floor")
    ap.add_argument("--timeit", default=None, help="the compiled launcher (timeit.c)")
    ap.add_argument("--jobs", nargs="+", choices=peers.JOBS, default=list(peers.JOBS))
    ap.add_argument("--rounds", type=int, default=9, help="timed rounds per job (default 9)")
    ap.add_argument("--budget", type=float, default=6,
                    help="seconds of runs per command; slower ones get fewer rounds, never under 3 "
                         "(default 6)")
    ap.add_argument("--extra", action="store_true",
                    help="also time the peers' own rotate commands at 30 deg, which blend pixels")
    ap.add_argument("--size", default="6000x4000", help="W x H of the test picture")
    ap.add_argument("--tmp", default=None, help="folder for the pictures (default: a new temp folder)")
    ap.add_argument("--no-check", action="store_true", help="skip the small-picture check of the peers")
    ap.add_argument("--outputs", choices=("absent", "present", "both"), default="absent",
                    help="whether each run's output file exists before it (present: the command "
                         "replaces it); both: cat, plain C and bmpfx-cli are also timed with the "
                         "output present, in the same rounds (default absent)")
    ap.add_argument("--cores", type=int, default=0,
                    help="run every command on this many cores only (taskset -c 0..N-1)")
    ap.add_argument("--sizes", action="store_true",
                    help="instead of the jobs' tables: bmpfx-cli and cat on pictures from 1 MP up to "
                         "the size bound, one run each for the large ones (see sizes.py)")
    ap.add_argument("--narrow", action="store_true",
                    help="with --sizes: rotations of 1-bit, 4-bit and 32-bit bit-field pictures instead")
    a = ap.parse_args()
    if a.cores > 0:
        PREFIX[:] = ["taskset", "-c", "0" if a.cores == 1 else f"0-{a.cores - 1}"]
    if a.sizes:
        import sizes

        sizes.main(a, run_once, git_commit, log)
        return

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cli = os.path.abspath(a.cli)
    width, height = (int(v) for v in a.size.lower().split("x"))
    tmp = a.tmp or tempfile.mkdtemp(prefix="bmpfx-bench-")
    started = time.time()

    checks, reference = {}, {}
    if not a.no_check:
        log("checking the peers on a small picture ...")
        import check_peers

        checks, reference = check_peers.run_checks(cli, a.floor, a.jobs, log=lambda s: log("  " + s),
                                                   extra=a.extra)

    src = os.path.join(tmp, f"in-{width}x{height}.bmp")
    log(f"making the {width} x {height} test picture in {tmp} ...")
    pictures.write_bmp24(src, pictures.big_picture(width, height))
    mb = os.path.getsize(src) / 1e6

    load = os.getloadavg()
    results = {}
    for job in a.jobs:
        log(f"timing {job} ...")
        cmds = peers.commands(job, src, tmp, width, height, cli, a.floor, a.extra)
        present = set()
        if a.outputs != "absent":
            # The same commands writing into a folder of their own, output present.
            ptmp = os.path.join(tmp, "present")
            os.makedirs(ptmp, exist_ok=True)
            again = [c for c in peers.commands(job, src, ptmp, width, height, cli, a.floor, a.extra)
                     if a.outputs == "present" or c.kind in ("bmpfx", "floor", "yardstick")]
            for c in again:
                c.name += PRESENT
            present = {c.name for c in again}
            cmds = again if a.outputs == "present" else cmds + again
        results[job] = bench_job(job, cmds, a.rounds, a.budget * 1000, tmp, a.timeit, present)
        if a.floor:
            results[job]["_memory"] = memory_floor(a.floor, job, src, tmp)
    os.unlink(src)
    load_after = os.getloadavg()

    # ---- report -------------------------------------------------------------
    p = print
    p(f"## bmpfx-cli whole-process benchmark\n")
    p(f"- commit {git_commit(root)}, {datetime.datetime.now():%Y-%m-%d %H:%M}; "
      f"{os.cpu_count()} cores, load average {load[0]:.2f} before, {load_after[0]:.2f} after "
      f"(other work on the machine makes the figures noisy: compare ratios, not ms across runs)")
    p(f"- input: {width} x {height} 24-bit bottom-up BMP ({mb:.0f} MB), gradients + discs + noise, "
      f"in the page cache; outputs beside it, deleted before each run")
    p(f"- medians of up to {a.rounds} interleaved rounds, fewer for slow commands (n = runs, at most "
      f"{a.budget:g} s of each command's time, at least 3); ms = wall time of the whole process, "
      f"cpu = user + sys of it and its children, RSS = peak resident MB")
    p(f"- ×cat = median / median of `sh -c 'cat IN > OUT'` in the same job's rounds; "
      f"×bmpfx = median / bmpfx-cli's median (above 1: bmpfx is faster)")
    if checks:
        p(f"- \"result\": the same command on a {pictures.SMALL_SIZE[0]} x {pictures.SMALL_SIZE[1]} noise picture, compared with "
          f"bmpfx-cli's output (or with a numpy model of the job where bmpfx-cli could not run it)")
    if a.outputs != "absent":
        p(f"- \"{PRESENT.strip()}\": the command's output file exists before each run (the run before "
          f"made it), so the command replaces it; its ×cat is to cat{PRESENT}")
    if PREFIX:
        p(f"- every command ran under `{' '.join(PREFIX)}` ({a.cores} core{'s' if a.cores > 1 else ''})")
    p(f"- total run time {time.time() - started:.0f} s\n")

    summary = []
    for job in a.jobs:
        res = results[job]
        memory = res.pop("_memory", None)
        med = {n: statistics.median(r["wall"]) for n, r in res.items() if r["wall"]}
        cat = med.get(peers.CAT) or med.get(peers.CAT + PRESENT)
        bm = med.get("bmpfx-cli") or med.get("bmpfx-cli" + PRESENT)
        cat_present = med.get(peers.CAT + PRESENT)
        bm_present = med.get("bmpfx-cli" + PRESENT)
        ref = reference.get(job)
        p(f"### {job}: {peers.JOB_TITLES[job]}\n")
        p("| command | ms | ×cat | ×bmpfx | cpu ms | RSS MB | n | result |")
        p("|---|---:|---:|---:|---:|---:|---:|---|")
        for name, r in res.items():
            cmd = r["cmd"]
            check = checks.get(job, {}).get(name, "")
            if name == "bmpfx-cli" and ref == "bmpfx-cli":
                check = "reference"
            if name == peers.CAT:
                check = ""
            if cmd.note:
                check = (check + "; " if check else "") + cmd.note
            if name not in med:
                p(f"| {name} | – | – | – | – | – | 0 | {r['status']} |")
                continue
            m = med[name]
            base = cat_present if name.endswith(PRESENT) else cat
            xcat = fmt_ratio(m / base) if base else "–"
            xbm = fmt_ratio(m / bm) if bm and name != "bmpfx-cli" else ("1" if bm else "–")
            p(f"| {name} | {fmt_ms(m)} | {xcat} | {xbm} | {fmt_ms(statistics.median(r['cpu']))} | "
              f"{max(r['rss']):.0f} | {len(r['wall'])} | {check} |")
        if job in checks.get("_model", {}):
            sw, sh = pictures.SMALL_SIZE
            p(f"\nbmpfx-cli against this benchmark's own model of the job ({sw} x {sh} noise "
              f"picture): {checks['_model'][job]}.")
        if memory:
            p(f"\nMemory floor in one process (floor.c --memory, best of 5 each): file into fresh "
              f"memory {memory[0]:.1f} ms + one pass over the job's bytes into fresh memory "
              f"{memory[1]:.1f} ms + result file into the page cache {memory[2]:.1f} ms "
              f"= {sum(memory):.1f} ms (huge pages).")
        p("")
        timed = {n: v for n, v in med.items() if res[n]["cmd"].kind == "peer"}
        exact = {n: v for n, v in timed.items()
                 if checks.get(job, {}).get(n, "").startswith("same pixels")}
        fastest = lambda d: min(d.items(), key=lambda kv: kv[1]) if d else None  # noqa: E731
        summary.append((job, cat, sum(memory) if memory else None, med.get(peers.PLAIN_C), bm, fastest(exact), fastest(timed),
                        res.get("bmpfx-cli", {}).get("status", ""), cat_present, bm_present))

    def peer_cell(best, bm):
        if not best:
            return "–"
        return f"{best[0]}: {fmt_ms(best[1])} ms" + (f", ×{fmt_ratio(best[1] / bm)}" if bm else "")

    p("### Summary\n")
    both = a.outputs == "both"
    p("| job | memory floor ms | cat ms | plain C ×cat | bmpfx-cli ms | bmpfx ×cat | "
      + ("bmpfx ×cat, output present | " if both else "")
      + "fastest peer with bmpfx's pixels (×bmpfx) | fastest peer (×bmpfx) |")
    p("|---|---:|---:|---:|---:|---:|" + ("---:|" if both else "") + "---|---|")
    for job, cat, memory, plain, bm, best_exact, best, bstatus, cat_present, bm_present in summary:
        cells = [job, fmt_ms(memory) if memory else "–", fmt_ms(cat) if cat else "–",
                 fmt_ratio(plain / cat) if plain and cat else "–"]
        cells += [fmt_ms(bm), fmt_ratio(bm / cat) if cat else "–"] if bm else ["not measurable: " + bstatus, "–"]
        if both:
            cells.append(fmt_ratio(bm_present / cat_present) if bm_present and cat_present else "–")
        cells += [peer_cell(best_exact, bm), peer_cell(best, bm)]
        p("| " + " | ".join(cells) + " |")
    p("\n(\"bmpfx's pixels\": same size and every pixel equal in the small-picture check, or the "
      "model's where bmpfx-cli could not run. ×bmpfx above 1: bmpfx-cli is faster.)")
    if not a.tmp:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
