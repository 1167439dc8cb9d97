#!/usr/bin/env python3
"""align() through Python against the program's own loop, side by side: the
23k dragon, 30 passes of pl2 (by default), from the dragon's misalignment.

    PYTHONPATH=build/python python3 bench/python_vs_program.py [--exe build/icpbench]

Both sides are timed as 30 passes minus 0 passes of the same run, repeated
alternately; the difference is the loop (30 evaluations and 30 steps), without
reading the text files, starting the process, converting the arrays or
building the kd-tree, which the 0-pass runs share. The medians are printed.
"""
import argparse
import gzip
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import icpbench

ROOT = pathlib.Path(__file__).resolve().parents[1]

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--exe", default=str(ROOT / "build" / "icpbench"))
parser.add_argument("--data", default=str(ROOT / "bench" / "data" / "dragon-23k.xyz.gz"))
parser.add_argument("--method", default="pl2")
parser.add_argument("--passes", type=int, default=30)
parser.add_argument("--repeats", type=int, default=7)
args = parser.parse_args()

with tempfile.TemporaryDirectory() as work:
    data = pathlib.Path(work) / "data"
    data.mkdir()
    with gzip.open(args.data, "rb") as src, open(data / "points.xyz", "wb") as dst:
        shutil.copyfileobj(src, dst)
    shutil.copy(ROOT / "examples" / "dragon" / "data" / "transform.txt", data / "transform.txt")
    records = np.loadtxt(data / "points.xyz")
    points, normals = records[:, :3], records[:, 3:6]
    init = icpbench.transform_motion(*np.loadtxt(data / "transform.txt"))

    def program(passes):
        command = [args.exe, str(passes)] + ([args.method] if passes else [])
        start = time.perf_counter()
        subprocess.run(command, cwd=work, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    def python(passes):
        start = time.perf_counter()
        icpbench.align(points, points, args.method, passes=passes, init=init, solver="external",
                       model_normals=normals)
        return time.perf_counter() - start

    loops = {"program": [], "python": []}
    python(args.passes)  # warm caches and the module
    for _ in range(args.repeats):
        for name, run in (("program", program), ("python", python)):
            full, none = run(args.passes), run(0)
            loops[name].append(full - none)

print(f"{len(points)} points, {args.passes} passes of {args.method}, median of {args.repeats}")
program_loop = statistics.median(loops["program"])
python_loop = statistics.median(loops["python"])
print(f"program loop  {program_loop * 1e3:9.1f} ms  ({program_loop / args.passes * 1e3:.2f} ms per pass)")
print(f"python align  {python_loop * 1e3:9.1f} ms  ({python_loop / args.passes * 1e3:.2f} ms per pass)")
print(f"ratio python / program: {python_loop / program_loop:.3f}")
