#!/usr/bin/env python3
"""benchmark-tables.py SWEEP_CSV[.gz] ...: the README's tables of the study on the
bundled scan-pair benchmark (tools/benchmark-study.sh), in Markdown, from
the sweep.csv of icpbench-sweep --problems: per method the success rate per
overlap band, per initial rotation and over all problems; the percentiles of
the final errors (translation relative to each target's bounding-box
diagonal, since the meshes differ in size by a factor of 60); the median
rotation error per band and rotation. Success and percentiles as in the
sweep's summary. Several files (sweeps of parts of the problems, such as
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


def main(argv):
    if not argv:
        sys.stderr.write("usage: benchmark-tables.py SWEEP_CSV[.gz] ...\n")
        return 2
    rows = [r for path in argv for r in read_rows(path) if r.get("status") != "skipped"]
    angle, translation = study.DEFAULT_SUCCESS_ANGLE, study.DEFAULT_SUCCESS_TRANSLATION
    methods = list(dict.fromkeys(r["method"] for r in rows))
    # icpbench's rows first, then the peer's, each in the sweep's order.
    methods.sort(key=lambda m: next(r.get("family") == "peer" for r in rows if r["method"] == m))
    bands = sorted({(study.number(r["overlap_band_low"]), r["overlap_band"]) for r in rows})
    levels = sorted({study.rotation_level(r) for r in rows})
    groups = ([("band", b, b) for _, b in bands] +
              [("level", v, "%g deg" % v) for v in levels] + [("all", None, "all")])

    def members(kind, value, method):
        return [r for r in rows if r["method"] == method and (
            kind == "all" or (kind == "band" and r["overlap_band"] == value) or
            (kind == "level" and study.rotation_level(r) == value))]

    def rate(runs):
        wins = sum(study.succeeded(r, angle, translation) for r in runs)
        return "%.0f %%" % (100 * wins / len(runs)) if runs else ""

    total = len({r["problem"] for r in rows})
    print("Success rate per method (%d problems; success: final rotation error < %g deg and "
          "translation error < %g x the target's bounding-box diagonal; a failed run counts "
          "as unsuccessful):\n" % (total, angle, translation))
    body = []
    for m in methods:
        runs = members("all", None, m)
        times = [t for t in (study.number(r.get("total_time_s")) for r in runs
                             if r.get("status") == "ok") if t is not None]
        body.append([label(rows, m)] + [rate(members(k, v, m)) for k, v, _ in groups] +
                    ["%.3g" % statistics.median(times) if times else ""])
    print(table(["method"] + [h for _, _, h in groups] + ["median time (s)"], body))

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

    print("\nMedian final rotation error (deg) per overlap band and initial rotation:\n")
    body = []
    for m in methods:
        cells = [label(rows, m)]
        for kind, value, _ in groups:
            rotation, _ = errors(members(kind, value, m))
            cells.append(g(study.percentile(rotation, 0.5)))
        body.append(cells)
    print(table(["method"] + [h for _, _, h in groups], body))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
