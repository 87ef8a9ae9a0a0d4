#!/usr/bin/python3
"""What the look for dead hidden files costs a small job, by hand:
   bench/sweep.py CLI [ROUNDS]
A 640 x 480 BMP thresholded into a folder holding 0, 300 and 10000 other
files (each process looks through the folder of its output once), beside
`cat IN > OUT` into the empty folder. Whole processes, interleaved rounds,
medians in ms."""
import os, statistics, struct, subprocess, sys, tempfile, time

cli = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
with tempfile.TemporaryDirectory() as work:
    w, h = 640, 480
    data = bytes((x * 7) & 255 for x in range(w * 3)) * h
    head = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 0, 0, 0, 0)
    src = os.path.join(work, "in.bmp")
    open(src, "wb").write(head + data)
    commands = {}
    for n in (0, 300, 10000):
        folder = os.path.join(work, f"f{n}")
        os.mkdir(folder)
        for i in range(n):
            open(os.path.join(folder, f"page {i}.bmp"), "wb").close()
        out = os.path.join(folder, "out.bmp")
        commands[f"bmpfx-cli, folder of {n}"] = [cli, src, "--threshold", "128", "-o", out]
    commands["cat IN > OUT"] = ["sh", "-c", f"cat '{src}' > '{os.path.join(work, 'f0', 'cat.bmp')}'"]
    times = {name: [] for name in commands}
    for r in range(rounds):
        names = list(commands)
        names = names[r % len(names):] + names[:r % len(names)]
        for name in names:
            start = time.perf_counter()
            subprocess.run(commands[name], check=True)
            times[name].append((time.perf_counter() - start) * 1000)
    floor = statistics.median(times["cat IN > OUT"])
    print(f"load {os.getloadavg()[0]:.1f}, {rounds} rounds")
    for name, t in times.items():
        m = statistics.median(t)
        print(f"{name:28s} {m:7.2f} ms  {m / floor:5.2f} x cat")
