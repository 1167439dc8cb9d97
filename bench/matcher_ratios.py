#!/usr/bin/env python3
"""Runs matcher_bench once and prints each matcher's time per pass as a ratio
to ANN's cold pass on the same clouds, the two data sets side by side.

usage: bench/matcher_ratios.py BUILD_DIR [--benchmark_min_time=SECONDS ...]
"""
import json
import pathlib
import subprocess
import sys


def rows(report: dict) -> dict:
    """(data, label) -> milliseconds per pass."""
    times = {}
    for b in report["benchmarks"]:
        args = dict(part.split(":") for part in b["name"].split("/")[3:] if ":" in part)
        data = "copy" if args["data"] == "0" else "samplings"
        if args["nanoflann"] == "0":
            label = "ANN, " + ("warm" if args["warm"] == "1" else "cold")
        else:
            label = "nanoflann, {}, {}, {} thread{}".format(
                "Morton order" if args["morton"] == "1" else "file order",
                "warm" if args["warm"] == "1" else "cold", args["threads"],
                "" if args["threads"] == "1" else "s")
        times[data, label] = b["real_time"] / 2  # two passes an iteration, in ms
    return times


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    exe = pathlib.Path(sys.argv[1]) / "bench" / "matcher_bench"
    out = subprocess.run([str(exe), "--benchmark_format=json", *sys.argv[2:]],
                         check=True, capture_output=True, text=True).stdout
    times = rows(json.loads(out))
    labels = list(dict.fromkeys(label for _, label in times))
    print(f"{'pass':<45} {'copy':>14} {'samplings':>14}")
    for label in labels:
        cells = []
        for data in ("copy", "samplings"):
            t, base = times.get((data, label)), times.get((data, "ANN, cold"))
            cells.append(f"{t:6.1f} ms {base / t:4.1f}x" if t and base else "-")
        print(f"{label:<45} {cells[0]:>14} {cells[1]:>14}")
    print("(ratio: ANN's cold pass over this one's, on the same clouds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
