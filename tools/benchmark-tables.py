#!/usr/bin/env python3
"""benchmark-tables.py SWEEP_CSV[.gz] ...: the README's tables of the study on the
bundled scan-pair benchmark (tools/benchmark-study.sh), in Markdown, from
the sweep.csv of icpbench-sweep --problems: per method the success rate per
overlap band, per initial rotation and over all problems; the percentiles of
the final errors (translation relative to each target's bounding-box
diagonal, since the meshes differ in size by a factor of 60); the median
rotation error per band and rotation; the 95 % Wilson interval of the
overall rate; each method's basin; the median wall, matching and method
times; and the pairs of methods an exact McNemar test separates at 5 %.
Success, intervals, basins and tests as in the sweep's summary. Several files (sweeps of parts of the problems, such as
one per mesh) are read as one."""

import csv
import gzip
import io
import os
import statistics
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import icpbench_study as study  # noqa: E402


def read_rows(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", newline="") as f:
        return list(csv.DictReader(io.StringIO(f.read())))


def label(rows, method):
    """The method's row heading: icpbench's code and name, or the peer's title."""
    r = next(r for r in rows if r["method"] == method)
    if r.get("family") == "peer":
        return "%s (`%s`)" % (r["name"], method)
    return "`%s` %s" % (method, r["name"])


def table(header, body):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    return "\n".join(lines + ["| " + " | ".join(cells) + " |" for cells in body])


def compare_normals(estimated_paths, exact_paths):
    """Per method run on both: the success rate with estimated and with
    exact normals on the same problems, the problems each alone solves and
    the exact McNemar p-value of the difference."""
    angle, translation = study.DEFAULT_SUCCESS_ANGLE, study.DEFAULT_SUCCESS_TRANSLATION
    runs = []
    for paths in (estimated_paths, exact_paths):
        rows = [r for path in paths for r in read_rows(path) if r.get("status") != "skipped"]
        runs.append({(r["method"], r["problem"]): study.succeeded(r, angle, translation)
                     for r in rows})
    estimated, exact = runs
    methods = list(dict.fromkeys(m for m, _ in exact if any(k[0] == m for k in estimated)))
    print("The same problems with estimated and with exact normals (success rate; the "
          "problems only one of them solves; exact McNemar p-value):\n")
    body = []
    for m in methods:
        shared = [k for k in exact if k[0] == m and k in estimated]
        est = sum(estimated[k] for k in shared)
        ex = sum(exact[k] for k in shared)
        only_est = sum(estimated[k] and not exact[k] for k in shared)
        only_ex = sum(exact[k] and not estimated[k] for k in shared)
        body.append(["`%s`" % m, "%.0f %%" % (100 * est / len(shared)),
                     "%.0f %%" % (100 * ex / len(shared)), str(only_est), str(only_ex),
                     "%.2g" % study.mcnemar_exact(only_est, only_ex)])
    print(table(["method", "estimated", "exact", "only estimated", "only exact", "p"], body))
    return 0


def main(argv):
    if not argv:
        sys.stderr.write("usage: benchmark-tables.py SWEEP_CSV[.gz] ...\n"
                         "       benchmark-tables.py --normals ESTIMATED_CSV,... EXACT_CSV,...\n")
        return 2
    if argv[0] == "--normals" and len(argv) == 3:
        return compare_normals(argv[1].split(","), argv[2].split(","))
    rows = [r for path in argv for r in read_rows(path) if r.get("status") != "skipped"]
    # Sweeps of parts of one benchmark (one per mesh) are one data set here:
    # basins and paired tests over all their problems.
    for r in rows:
        r["dataset"] = "benchmark"
    angle, translation = study.DEFAULT_SUCCESS_ANGLE, study.DEFAULT_SUCCESS_TRANSLATION
    methods = list(dict.fromkeys(r["method"] for r in rows))
    # icpbench's rows first, then the peer's, each in the sweep's order.
    methods.sort(key=lambda m: next(r.get("family") == "peer" for r in rows if r["method"] == m))
    bands = sorted({(study.number(r["overlap_band_low"]), r["overlap_band"]) for r in rows})
    levels = sorted({study.rotation_level(r) for r in rows})
    shifts = sorted({s for s in (study.shift_of(r) for r in rows) if s is not None})
    groups = ([("band", b, b) for _, b in bands] +
              [("level", v, "%g deg" % v) for v in levels] +
              [("shift", v, "shift %g" % v) for v in shifts] + [("all", None, "all")])

    def members(kind, value, method):
        return [r for r in rows if r["method"] == method and (
            kind == "all" or (kind == "band" and r["overlap_band"] == value) or
            (kind == "level" and study.rotation_level(r) == value) or
            (kind == "shift" and study.shift_of(r) == value))]

    def rate(runs, interval=False):
        if not runs:
            return ""
        wins = sum(study.succeeded(r, angle, translation) for r in runs)
        text = "%.0f %%" % (100 * wins / len(runs))
        if interval:
            low, high = study.wilson_interval(wins, len(runs))
            text += " (%.0f-%.0f)" % (100 * low, 100 * high)
        return text

    def median(runs, column):
        values = [v for v in (study.number(r.get(column)) for r in runs) if v is not None]
        return "%.3g" % statistics.median(values) if values else ""

    total = len({r["problem"] for r in rows})
    print("Success rate per method (%d problems; success: final rotation error < %g deg and "
          "translation error < %g x the target's bounding-box diagonal; a failed run counts "
          "as unsuccessful; over all problems with its 95 %% Wilson interval):\n"
          % (total, angle, translation))
    body = [[label(rows, m)] + [rate(members(k, v, m), k == "all") for k, v, _ in groups]
            for m in methods]
    print(table(["method"] + [h for _, _, h in groups], body))

    print("\nBasin per method: the largest initial rotation at which it succeeds in at "
          "least 90 %% (and 50 %%) of the problems, every smaller rotation too (over both "
          "shifts; 'none': not even at %g deg):\n" % levels[0])
    _, entries = study.basins(rows, angle, translation)
    band_names = [b for _, b in bands] + ["all"]

    def basin_text(entry):
        if entry is None:
            return ""
        cells = []
        for threshold in study.BASIN_LEVELS:
            b = entry.get("rotation_basin_%d" % round(100 * threshold))
            cells.append("none" if b is None else "%g" % b)
        return " / ".join(cells)
    body = []
    for m in methods:
        found = {e["band"]: e for e in entries if e["method"] == m}
        body.append([label(rows, m)] + [basin_text(found.get(b)) for b in band_names])
    print(table(["method"] + ["%s: 90 %% / 50 %%" % b for b in band_names], body))

    print("\nTime per 30-pass run, medians (s): wall (process start to end, reading "
          "included; a peer's includes starting Python and loading Open3D), matching "
          "(icpbench: the nearest-neighbour searches and pairing; a peer's is inside its "
          "method time) and method (icpbench: the method calls; a peer: its Open3D calls, "
          "matching included):\n")
    body = [[label(rows, m)] + [median(members("all", None, m), c)
                                for c in ("wall_time_s", "matching_time_s", "method_time_s")]
            for m in methods]
    print(table(["method", "wall", "matching", "method"], body))

    def errors(runs):
        rotation = [study.number(r["rotation_error_deg"]) for r in runs if r["status"] == "ok"]
        shift = [study.number(r["translation_error"]) / study.number(r["diagonal"])
                 for r in runs if r["status"] == "ok"]
        return ([v for v in rotation if v is not None], [v for v in shift if v is not None])

    def g(v):
        return "%.2g" % v if v is not None else ""

    print("\nFinal errors over all problems, median / 75th / 95th percentile of the finished "
          "runs:\n")
    body = []
    for m in methods:
        runs = members("all", None, m)
        rotation, shift = errors(runs)
        failed = sum(r["status"] != "ok" for r in runs)
        body.append([label(rows, m)] + [" / ".join(g(study.percentile(v, q))
                                                   for _, q in study.PERCENTILES)
                                        for v in (rotation, shift)] + [str(failed)])
    print(table(["method", "rotation error (deg)", "translation error / diagonal",
                 "failed runs"], body))

    print("\nPaired comparisons over all problems (wins: the first succeeds where the second "
          "fails; exact two-sided McNemar p-value); only pairs the test separates at 5 %:\n")
    _, pairs = study.paired_comparisons(rows, angle, translation)
    body = [[label(rows, e["method_a"]), label(rows, e["method_b"]), str(e["wins"]),
             str(e["losses"]), "%.2g" % e["p_value"]]
            for e in pairs if e["verdict"]]
    print(table(["A", "B", "A wins", "B wins", "p"], body))
    undecided = [(e["method_a"], e["method_b"], e["wins"], e["losses"], e["p_value"])
                 for e in pairs if not e["verdict"]]
    if undecided:
        print("\nNot separated at 5 %%: %s." % "; ".join(
            "%s / %s (%d:%d, p %.2g)" % u for u in undecided))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
