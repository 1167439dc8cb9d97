#!/usr/bin/env python3
"""Runs two icpbench builds on the bundled scans and compares what they print.

A change to the numerics that leaves generic clouds alone must reproduce
every number of the reference build (the RMS lines, result.txt, the --pose
lines and the --motion matrix) for as long as the RMS stays above a fraction
of its start (1e-9); below that the pairs sit at rounding level and the last
digits of a step may differ. Two numbers agree when they differ by at most
1e-9 of the larger or 1e-9 of the same number at the first evaluation: near
that floor a distance of 1e-11 on a cloud of size 0.1 is known only to about
1e-6 of itself (the coordinates' rounding), and a pose error is the small
difference of two rotations. Exit status 0 when every run agrees, 1
otherwise (2 for a usage error).

    tools/output-agreement.py REFERENCE_EXE CANDIDATE_EXE [--passes N] [--all]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# (arguments before the passes, method and parameter): the linearised methods
# and the built-in solver.
RUNS = [
    ([], ["p2t"]),
    ([], ["prwt", "1.5"]),
    ([], ["pl2"]),
    ([], ["plrw", "1.5"]),
    (["--solver", "ipm"], ["pl1"]),
    (["--solver", "ipm"], ["pli"]),
    (["--solver", "ipm"], ["p1"]),
    (["--solver", "ipm"], ["pi"]),
]
# With --all, the other methods and the external solvers too.
OTHER_RUNS = [
    ([], ["p2"]),
    ([], ["prw", "1.5"]),
    ([], ["p1h", "0.01"]),
    ([], ["pl1h", "0.01"]),
    ([], ["pl1"]),
    ([], ["pli"]),
    ([], ["p1"]),
    ([], ["pi"]),
]
SCANS = ["dragon", "bunny"]


def numbers_of(text):
    return [float(word) for word in text.split()]


def run(exe, example, options, method, passes, workdir):
    """The RMS lines, result.txt rows, --pose rows and --motion numbers of one run."""
    shutil.copytree(example, os.path.join(workdir, "data"))
    args = [exe, *options, "--pose", "pose.txt", "--motion", "motion.txt", str(passes), *method]
    done = subprocess.run(args, cwd=workdir, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit {done.returncode}\n{done.stderr}")
    rms = [float(line[4:]) for line in done.stdout.splitlines() if line.startswith("RMS:")]

    def rows(name):
        with open(os.path.join(workdir, name), encoding="ascii") as f:
            return [numbers_of(line) for line in f if line.strip()]

    with open(os.path.join(workdir, "motion.txt"), encoding="ascii") as f:
        motion = numbers_of(f.read())
    return rms, rows("result.txt"), rows("pose.txt"), motion


def differs(a, b, start, tolerance):
    return abs(a - b) > tolerance * max(abs(a), abs(b), abs(start))


def compare(reference, candidate, tolerance, floor):
    """Messages for every disagreement while the reference RMS is above floor * start,
    and the largest difference relative to the numbers themselves seen there."""
    rms_a, result_a, pose_a, motion_a = reference
    rms_b, result_b, pose_b, motion_b = candidate
    problems = []
    if len(rms_a) != len(rms_b) or len(result_a) != len(result_b) or len(pose_a) != len(pose_b):
        return ["different numbers of evaluations"], float("nan")
    largest = 0.0
    for i, rms in enumerate(rms_a):
        if not rms > floor * rms_a[0]:
            break
        for what, a, b, start in (("RMS", [rms], [rms_b[i]], [rms_a[0]]),
                                  ("result.txt", result_a[i], result_b[i], result_a[0]),
                                  ("pose", pose_a[i], pose_b[i], pose_a[0])):
            for x, y, x0 in zip(a, b, start):
                if max(abs(x), abs(y)) > 0:
                    largest = max(largest, abs(x - y) / max(abs(x), abs(y)))
                if differs(x, y, x0, tolerance):
                    problems.append(f"evaluation {i}: {what} {a} vs {b}")
                    break
    else:
        # Converged nowhere near rounding level: the final motion must agree too,
        # relative to its largest entry.
        scale = max(abs(v) for v in motion_a)
        for x, y in zip(motion_a, motion_b):
            if abs(x - y) > tolerance * scale:
                problems.append(f"motion {motion_a} vs {motion_b}")
                break
    return problems, largest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reference")
    parser.add_argument("candidate")
    parser.add_argument("--passes", type=int, default=30)
    parser.add_argument("--tolerance", type=float, default=1e-9)
    parser.add_argument("--floor", type=float, default=1e-9,
                        help="compare while the RMS is above this fraction of its start")
    parser.add_argument("--all", action="store_true", help="every method and both solvers")
    parser.add_argument("--examples", default=os.path.join(os.path.dirname(__file__), "..",
                                                             "examples"))
    options = parser.parse_args()
    exes = [os.path.abspath(options.reference), os.path.abspath(options.candidate)]
    for exe in exes:
        if not os.access(exe, os.X_OK):
            parser.error(f"not an executable: {exe}")

    failed = False
    for scan in SCANS:
        example = os.path.join(options.examples, scan, "data")
        for extra, method in RUNS + (OTHER_RUNS if options.all else []):
            label = f"{scan}: {' '.join(extra + method)}"
            outputs = []
            for exe in exes:
                with tempfile.TemporaryDirectory() as workdir:
                    outputs.append(run(exe, example, extra, method, options.passes, workdir))
            problems, largest = compare(*outputs, options.tolerance, options.floor)
            print(f"{label}: {'ok' if not problems else 'DIFFERS'} "
                  f"(largest relative difference {largest:.2g})")
            for p in problems[:10]:
                print("    " + p)
            failed |= bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
