"""Studies over many runs for icpbench-sweep: seeded random starts written
as icpbench's misalignment, the sweep axes handed to icpbench, the success
criterion, the summary per method and difficulty level, and its plots.

Python 3 standard library only."""

import csv
import hashlib
import math
import os
import re
import statistics

import icpbench_tools as tools

# ---------------------------------------------------------------- rotations
#
# icpbench's misalignment is a0 a1 a2 tx ty tz: a point p moves to
# R0 p + t with R0 = Rz(a0) Rx(a1) Rz(a2). With c = cos, s = sin:
#   R0 = [[c0 c2 - s0 c1 s2, -c0 s2 - s0 c1 c2,  s0 s1],
#         [s0 c2 + c0 c1 s2, -s0 s2 + c0 c1 c2, -c0 s1],
#         [s1 s2,             s1 c2,              c1  ]]
# so R00 + R11 = (1 + c1) cos(a0 + a2), R10 - R01 = (1 + c1) sin(a0 + a2),
#    R00 - R11 = (1 - c1) cos(a0 - a2), R10 + R01 = (1 - c1) sin(a0 - a2).


def rz(a):
    c, s = math.cos(a), math.sin(a)
    return [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]


def rx(a):
    c, s = math.cos(a), math.sin(a)
    return [[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]]


def matmul(A, B):
    return [[sum(A[i][k] * B[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def matvec(A, v):
    return [sum(A[i][k] * v[k] for k in range(3)) for i in range(3)]


def zxz_matrix(a0, a1, a2):
    return matmul(matmul(rz(a0), rx(a1)), rz(a2))


def rotation_to_zxz(R):
    """Angles (a0, a1, a2), a1 in [0, pi], with R = Rz(a0) Rx(a1) Rz(a2).
    a0 comes from (R02, -R12) = s1 (sin a0, cos a0), whose error only enters
    R through terms of size s1; a2 then from the sum a0 + a2 (a1 <= pi/2) or
    the difference (a1 > pi/2), whichever is well conditioned, so that R is
    reproduced to rounding even next to a1 = 0 or pi."""
    a1 = math.atan2(math.hypot(R[0][2], R[1][2]), R[2][2])
    a0 = math.atan2(R[0][2], -R[1][2] + 0.0)  # + 0.0: no -0.0, so a0 = 0 about z
    if R[2][2] >= 0:
        a2 = math.atan2(R[1][0] - R[0][1], R[0][0] + R[1][1]) - a0
    else:
        a2 = a0 - math.atan2(R[1][0] + R[0][1], R[0][0] - R[1][1])
    return a0, a1, a2


def axis_angle_matrix(axis, angle):
    x, y, z = axis
    c, s, C = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return [[c + x * x * C, x * y * C - z * s, x * z * C + y * s],
            [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
            [z * x * C - y * s, z * y * C + x * s, c + z * z * C]]


def rotation_angle_deg(R):
    axis = math.sqrt((R[2][1] - R[1][2]) ** 2 + (R[0][2] - R[2][0]) ** 2 + (R[1][0] - R[0][1]) ** 2)
    return math.degrees(math.atan2(axis / 2, (R[0][0] + R[1][1] + R[2][2] - 1) / 2))


# ---------------------------------------------------------------- seeds and starts

SEED_LIMIT = 2 ** 31  # derived seeds fit any integer option icpbench may take


def derive_seed(master, dataset, start):
    """The seed of start number `start` (1, 2, ...) on `dataset`: the same
    for every method, angle and axis value, so that they meet the same
    random draws."""
    digest = hashlib.sha256(("icpbench-sweep %d %s %d" % (master, dataset, start)).encode()).digest()
    return int.from_bytes(digest[:8], "big") % SEED_LIMIT


def uniforms(seed, count):
    """`count` numbers in [0, 1) from the seed alone: 53 bits of
    SHA-256("SEED K") for K = 0, 1, ... (the same in any language)."""
    return [(int.from_bytes(hashlib.sha256(("%d %d" % (seed, k)).encode()).digest()[:8], "big") >> 11)
            / 2.0 ** 53 for k in range(count)]


def unit_vector(u, v):
    """Uniform on the sphere for u, v uniform in [0, 1): z uniform in [-1, 1]
    and the azimuth uniform (Archimedes)."""
    z = 1 - 2 * u
    r = math.sqrt(max(0.0, 1 - z * z))
    return [r * math.cos(2 * math.pi * v), r * math.sin(2 * math.pi * v), z]


def random_start(seed, degrees, translation, centre):
    """icpbench's six numbers for a rotation by `degrees` about a random axis
    through `centre`, then a shift of length `translation` in a random
    direction: p -> R (p - centre) + centre + d. Returns (numbers, axis, d)."""
    u = uniforms(seed, 4)
    axis, direction = unit_vector(u[0], u[1]), unit_vector(u[2], u[3])
    R = axis_angle_matrix(axis, math.radians(degrees))
    d = [translation * c for c in direction]
    Rc = matvec(R, centre)
    t = [centre[k] - Rc[k] + d[k] for k in range(3)]
    return list(rotation_to_zxz(R)) + t, axis, d


# A number as icpbench reads it whole: no inf, nan, hexadecimal or '_'.
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def read_transform(path):
    """The six numbers of a transform file; fewer, the rest 0, like icpbench.
    Among the first six, text that is not a finite number is refused (with
    the file and the text): icpbench would stop reading there and take 0 for
    the rest, so that the start recorded and the start run would differ."""
    try:
        with open(path, errors="replace") as f:
            words = f.read().split()[:6]
    except OSError as e:
        raise tools.UsageError("cannot read %s: %s" % (path, e.strerror or e))
    values = []
    for word in words:
        value = float(word) if NUMBER.fullmatch(word) else math.nan
        if not math.isfinite(value):
            shown = "".join(c if c.isprintable() and c != "\ufffd" else "?" for c in word[:40])
            raise tools.UsageError("%s: '%s' is not a finite number; a transform file holds six "
                                   "numbers, a0 a1 a2 tx ty tz" % (path, shown))
        values.append(value)
    return values + [0.0] * (6 - len(values))


# ---------------------------------------------------------------- axes

# icpbench options a sweep can vary: (option, metavar). A value list is
# comma-separated; --moving takes one file per use.
AXES = [
    ("--moving", "FILE"), ("--subsample", "COUNT"), ("--overlap", "FRACTION"),
    ("--outliers", "FRACTION"), ("--noise", "SIGMA"), ("--max-distance", "D"),
    ("--trim", "FRACTION"), ("--solver", "NAME"), ("--simplex", "NAME"),
]
FILE_AXES = ("--moving",)
# The options that draw random numbers; a run with one of them gets its
# derived seed through icpbench's --seed.
RANDOM_OPTIONS = ("--subsample", "--overlap", "--outliers", "--noise")
# Options the sweep sets itself for every run.
MANAGED_OPTIONS = ("--pose", "--motion", "--times", "--seed")


def axis_column(option):
    return option[2:].replace("-", "_")


AXIS_COLUMNS = [axis_column(o) for o, _ in AXES]


# ---------------------------------------------------------------- success and summary

DEFAULT_SUCCESS_ANGLE = 1.0
DEFAULT_SUCCESS_TRANSLATION = 0.01


def number(text):
    try:
        v = float(text)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def succeeded(row, max_angle, max_translation):
    """A finished run whose final rotation error is below `max_angle`
    degrees and translation error below `max_translation` times the
    bounding-box diagonal."""
    rotation, translation = number(row.get("rotation_error_deg")), number(row.get("translation_error"))
    diagonal = number(row.get("diagonal"))
    return (row.get("status") == "ok" and rotation is not None and translation is not None
            and diagonal is not None and rotation < max_angle
            and translation < max_translation * diagonal)


def panel_columns(rows):
    """The columns that split a sweep into panels: the data set and every
    axis column of the file."""
    present = set(rows[0]) if rows else set()
    return ["dataset"] + [c for c in AXIS_COLUMNS if c in present]


def panel_title(key, columns):
    parts = []
    for column, value in zip(columns, key):
        if column == "dataset":
            parts.append(value)
        elif column == "moving":
            parts.append("moving %s" % os.path.basename(value))
        else:
            parts.append("%s %s" % (column.replace("_", "-"), value))
    return ", ".join(parts)


# The final errors summarised: (sweep.csv column, heading).
ERROR_COLUMNS = [("rotation_error_deg", "rotation error (deg)"),
                 ("translation_error", "translation error"),
                 ("scale_free_error", "scale-free error")]
PERCENTILES = [("median", 0.5), ("p75", 0.75), ("p95", 0.95)]


def percentile(values, q):
    """The q-quantile of `values`, interpolated linearly between the two
    nearest ranks: the k-th smallest (k from 0) for q = k / (n - 1)."""
    ordered = sorted(values)
    if not ordered:
        return None
    h = (len(ordered) - 1) * q
    k = int(math.floor(h))
    if k + 1 >= len(ordered):
        return ordered[-1]
    return ordered[k] + (h - k) * (ordered[k + 1] - ordered[k])


def group_order(row):
    """Where a start level or overlap band goes on the x axis: its angle,
    else the lower end of the band."""
    angle = number(row.get("angle_deg"))
    return angle if angle is not None else number(row.get("overlap_band_low"))


def start_group(row):
    """A run's group in the summary: its start level (or overlap band), the
    level's angle, and where it goes on the x axis."""
    return row.get("start", ""), number(row.get("angle_deg")), group_order(row)


# The end-to-end times of --times: (sweep.csv column, summary column, heading).
TIME_COLUMNS = [("wall_time_s", "median_wall_time_s", "wall (s)"),
                ("matching_time_s", "median_matching_time_s", "matching (s)"),
                ("method_time_s", "median_method_time_s", "method (s)")]
TIME_MEDIANS = tuple((c, m) for c, m, _ in TIME_COLUMNS)


def summarize(rows, max_angle, max_translation, group=start_group):
    """Per panel, group (by default the start level or overlap band; see
    start_group) and method: runs, successes, failed runs, and the median,
    75th and 95th percentile of each final error over the finished runs.
    Rows as read from sweep.csv; skipped runs do not count. Returns (panel
    columns, summary rows in file order)."""
    columns = panel_columns(rows)
    groups, places = {}, {}
    for r in rows:
        if r.get("status") == "skipped":
            continue
        start, angle, order = group(r)
        places.setdefault(start, (angle, order))
        key = (tuple(r.get(c, "") for c in columns), start, r["method"])
        groups.setdefault(key, []).append(r)
    out = []
    for (panel, start, method), runs in groups.items():
        done = [r for r in runs if r.get("status") == "ok"]

        def finished(column, done=done):
            return [v for v in (number(r.get(column)) for r in done) if v is not None]
        successes = sum(succeeded(r, max_angle, max_translation) for r in runs)
        entry = {c: v for c, v in zip(columns, panel)}
        entry.update(panel=panel, start=start, angle_deg=places[start][0], order=places[start][1],
                     method=method, name=runs[0].get("name", ""), code=runs[0].get("code", method),
                     residual=runs[0].get("residual", ""), family=runs[0].get("family", ""),
                     runs=len(runs), successes=successes, failed=len(runs) - len(done),
                     success_rate=successes / len(runs))
        entry["success_low"], entry["success_high"] = wilson_interval(successes, len(runs))
        for column, _ in ERROR_COLUMNS:
            values = finished(column)
            for prefix, q in PERCENTILES:
                entry["%s_%s" % (prefix, column)] = percentile(values, q)
        for column, key in (("total_time_s", "median_time_s"),) + TIME_MEDIANS:
            times = finished(column)
            entry[key] = statistics.median(times) if times else None
        out.append(entry)
    return columns, out


# ---------------------------------------------------------------- uncertainty, pairs, basins

Z95 = 1.959963984540054  # the 97.5 % quantile of the standard normal


def wilson_interval(successes, runs, z=Z95):
    """The Wilson score interval of a success rate (95 % for the default z):
    the rates p whose score test |p_hat - p| / sqrt(p (1 - p) / n) <= z
    accepts, (centre -+ half) / (1 + z^2 / n) with centre p_hat + z^2 / (2 n)
    and half z sqrt(p_hat (1 - p_hat) / n + z^2 / (4 n^2)). Unlike p_hat -+
    z sqrt(p_hat (1 - p_hat) / n) it stays inside [0, 1] and is not empty at
    0 or n successes. (None, None) without runs."""
    if runs <= 0:
        return None, None
    p = successes / runs
    scale = 1 + z * z / runs
    centre = (p + z * z / (2 * runs)) / scale
    half = z * math.sqrt(p * (1 - p) / runs + z * z / (4 * runs * runs)) / scale
    # Rounding must not move an end past 0 or 1 (both are exact at 0 and n).
    return (0.0 if successes == 0 else max(0.0, centre - half),
            1.0 if successes == runs else min(1.0, centre + half))


def mcnemar_exact(wins, losses):
    """The exact two-sided McNemar p-value: under 'neither is better' each
    of the n = wins + losses discordant pairs goes either way with
    probability 1/2, so p = min(1, 2 sum_{k <= min(wins, losses)} C(n, k) / 2^n).
    1 without a discordant pair."""
    n = wins + losses
    tail = sum(math.comb(n, k) for k in range(min(wins, losses) + 1))
    return min(1.0, 2 * tail / 2 ** n)


def beats(wins, losses, p, alpha=0.05):
    """Whether the method with `wins` is the better one at level alpha."""
    return p < alpha and wins > losses


def verdict(a, b, wins, losses, p, alpha=0.05):
    """'A beats B at 5 %' (or B beats A) where the paired test says so, else ''."""
    level = "%g %%" % (100 * alpha)
    if beats(wins, losses, p, alpha):
        return "%s beats %s at %s" % (a, b, level)
    if beats(losses, wins, p, alpha):
        return "%s beats %s at %s" % (b, a, level)
    return ""


def instance_key(row):
    """What makes two runs the same problem for two methods: the problem (or
    the start level and its number) within the panel's axis values."""
    if row.get("problem"):
        return ("problem", row["problem"])
    return ("start", row.get("start", ""), row.get("start_index", ""))


def paired_comparisons(rows, max_angle, max_translation):
    """Per panel and pair of methods (in file order), over the problems both
    ran (skipped runs left out, failed runs unsuccessful): wins (the first
    succeeds, the second fails), losses, ties and the exact McNemar p-value.
    Returns (panel columns, [dict]) in panel order."""
    columns = panel_columns(rows)
    panels = {}
    for r in rows:
        if r.get("status") == "skipped":
            continue
        panel = tuple(r.get(c, "") for c in columns)
        methods, outcomes = panels.setdefault(panel, ([], {}))
        if r["method"] not in methods:
            methods.append(r["method"])
        outcomes.setdefault(r["method"], {})[instance_key(r)] = succeeded(r, max_angle,
                                                                          max_translation)
    out = []
    for panel, (methods, outcomes) in panels.items():
        for i, a in enumerate(methods):
            for b in methods[i + 1:]:
                shared = [k for k in outcomes[a] if k in outcomes[b]]
                wins = sum(outcomes[a][k] and not outcomes[b][k] for k in shared)
                losses = sum(outcomes[b][k] and not outcomes[a][k] for k in shared)
                p = mcnemar_exact(wins, losses)
                entry = {c: v for c, v in zip(columns, panel)}
                entry.update(panel=panel, method_a=a, method_b=b, problems=len(shared),
                             wins=wins, losses=losses, ties=len(shared) - wins - losses,
                             p_value=p, verdict=verdict(a, b, wins, losses, p))
                out.append(entry)
    return columns, out


BASIN_LEVELS = (0.9, 0.5)  # the success rates a basin asks for

# A shift written into a problem id: "-t0.05" (before a '-' or at the end).
SHIFT_IN_ID = re.compile(r"-t(\d+(?:\.\d*)?(?:[eE][+-]?\d+)?)(?=-|$)")


def rotation_of(row):
    """A run's initial rotation level: the problem's misplacement angle, or
    the start's angle."""
    return rotation_level(row) if row.get("problem") else number(row.get("angle_deg"))


def shift_of(row):
    """A run's initial shift level, where the sweep knows it: the '-tF' of a
    problem id, or a random start's --translation fraction."""
    if row.get("problem"):
        found = SHIFT_IN_ID.search(row["problem"])
        return float(found.group(1)) if found else None
    return number(row.get("translation"))


def basin(levels, threshold):
    """The largest level L such that at every level <= L the success rate
    is at least `threshold`: the start of the first level that misses it
    ends the basin, whatever larger levels do, so a lucky far level never
    widens it. `levels`: {level: (successes, runs)}. None when the smallest
    level already misses it (or there is none)."""
    found = None
    for level in sorted(levels):
        successes, runs = levels[level]
        if runs == 0 or successes < threshold * runs:
            break
        found = level
    return found


def basins(rows, max_angle, max_translation):
    """Per panel, band (the overlap band of a problem file, then 'all'; a
    sweep of starts: 'all') and method: the rotation and shift basins at each
    of BASIN_LEVELS, with the levels they were found among. Returns (panel
    columns, [dict])."""
    columns = panel_columns(rows)
    problem = is_problem_sweep(rows)
    tallies = {}
    for r in rows:
        if r.get("status") == "skipped":
            continue
        panel = tuple(r.get(c, "") for c in columns)
        ok = succeeded(r, max_angle, max_translation)
        for band in ([r.get("overlap_band", ""), "all"] if problem else ["all"]):
            key = (panel, band, r["method"])
            for kind, level in (("rotation", rotation_of(r)), ("shift", shift_of(r))):
                if level is None:
                    continue
                counts = tallies.setdefault(key, {"rotation": {}, "shift": {}})[kind]
                s, n = counts.get(level, (0, 0))
                counts[level] = (s + ok, n + 1)
    out = []
    for (panel, band, method), levels in tallies.items():
        entry = {c: v for c, v in zip(columns, panel)}
        entry.update(panel=panel, band=band, method=method)
        for kind in ("rotation", "shift"):
            entry["%s_levels" % kind] = sorted(levels[kind])
            for threshold in BASIN_LEVELS:
                entry["%s_basin_%d" % (kind, round(100 * threshold))] = (
                    basin(levels[kind], threshold) if levels[kind] else None)
        out.append(entry)
    # Bands in order of their lower end, 'all' last, as the tables show them.
    order = {b: k for k, b in enumerate(sorted(
        {e["band"] for e in out if e["band"] != "all"},
        key=lambda b: (number(b.replace("overlap ", "").split("-")[0]) or 0, b)))}
    out.sort(key=lambda e: order.get(e["band"], len(order)))
    return columns, out


# What the summary and its plots read from every row.
SWEEP_CSV_NEEDS = ("dataset", "diagonal", "start", "method", "status", "rotation_error_deg",
                   "translation_error")


def read_sweep_csv(path):
    """The rows of a sweep.csv; a file that is not one is refused."""
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f, restval="")
            rows = list(reader)
            missing = [c for c in SWEEP_CSV_NEEDS if c not in (reader.fieldnames or [])]
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise tools.UsageError("cannot summarize %s: %s" % (path, e))
    if missing:
        raise tools.UsageError("cannot summarize %s: it has no column %s"
                               % (path, ", ".join(missing)))
    return rows


def method_legend(entry):
    return "%s (%s)" % (entry["name"], entry["method"]) if entry.get("name") else entry["method"]


def panel_levels(summary):
    """{panel: ([(start, angle)] sorted by angle, [method] in file order)}"""
    panels = {}
    for e in summary:
        starts, methods = panels.setdefault(e["panel"], ([], []))
        if (e["start"], e["angle_deg"]) not in starts:
            starts.append((e["start"], e["angle_deg"]))
        if e["method"] not in methods:
            methods.append(e["method"])
    order = {(e["panel"], e["start"]): e.get("order") for e in summary}
    for panel, (starts, _) in panels.items():
        def key(s, panel=panel):
            o = order.get((panel, s[0]))
            return (o is None, o if o is not None else 0, s[0])
        starts.sort(key=key)
    return panels


def settings_text(rows):
    """Passes, solver and the options shared by every run, from sweep.csv."""
    if not rows:
        return ""
    first = rows[0]
    parts = []
    if first.get("passes_asked"):
        parts.append("%s passes" % first["passes_asked"])
    if "options" in first:
        words = first["options"].split()
        if "solver" not in first and "simplex" not in first:
            parts.append(tools.describe_exact_path(words))
            words = tools.without_exact_path(words)
        if words:
            parts.append("icpbench options: " + " ".join(words))
    return "; ".join(parts)


def criterion_text(max_angle, max_translation):
    return ("success: final rotation error < %g deg and translation error < %g x bounding-box "
            "diagonal" % (max_angle, max_translation))


SUMMARY_CSV_COLUMNS = ["dataset"] + AXIS_COLUMNS + [
    "start", "angle_deg", "method", "name", "code", "runs", "successes", "failed", "success_rate",
    "success_low", "success_high"] + [
    "%s_%s" % (prefix, column) for column, _ in ERROR_COLUMNS for prefix, _ in PERCENTILES] + [
    "median_time_s"] + [m for _, m, _ in TIME_COLUMNS]
# A problem file's summary also groups by the misplacement's rotation: these
# columns tell its rows apart (empty: every band, every rotation).
PROBLEM_SUMMARY_COLUMNS = ["overlap_band", "rotation_level_deg"]


def is_problem_sweep(rows):
    return bool(rows) and "overlap_band" in rows[0]


def rotation_level(row):
    """The angle of a problem's misplacement (t1 ... t12), to three
    significant digits: the perturbation level it was drawn at."""
    matrix = [number(row.get("t%d" % k)) for k in range(1, 13)]
    if any(v is None for v in matrix):
        return None
    angle = rotation_angle_deg([matrix[4 * r:4 * r + 3] for r in range(3)])
    return float("%.3g" % angle)


def rotation_text(level):
    return "rotation %g deg" % level if level is not None else "rotation unknown"


def level_group(row):
    level = rotation_level(row)
    return rotation_text(level), level, level


def band_level_group(row):
    level = rotation_level(row)
    low = number(row.get("overlap_band_low"))
    return ("%s, %s" % (row.get("overlap_band", ""), rotation_text(level)), None,
            (low if low is not None else 0) * 1000 + (level if level is not None else 0))


def every_run_group(row):
    return "all", None, math.inf


def problem_views(rows, max_angle, max_translation):
    """The summary rows of a problem file beyond those per overlap band: per
    rotation level, over every problem, and per band and level."""
    views = {}
    for name, group in (("rotation", level_group), ("all", every_run_group),
                        ("band x rotation", band_level_group)):
        _, entries = summarize(rows, max_angle, max_translation, group)
        for e in entries:
            if name == "rotation":
                e["rotation_level_deg"] = e["angle_deg"]
            elif name == "band x rotation":
                first = next(r for r in rows if r.get("status") != "skipped" and
                             band_level_group(r)[0] == e["start"])
                e["overlap_band"], e["rotation_level_deg"] = first["overlap_band"], rotation_level(first)
        views[name] = entries
    return views


def write_tables(f, summary, panel, starts, methods, group, success_intro, errors_intro):
    """A success-rate table (a column per group) and a table of the final
    errors (a row per method and group) of one panel."""
    by_key = {(e["panel"], e["start"], e["method"]): e for e in summary}
    g = lambda v: tools.fmt(v, 3)  # noqa: E731
    f.write(success_intro)
    header = ["method"] + [start_heading(s, a) for s, a in starts]
    f.write("| " + " | ".join(header) + " |\n|" + "|".join("---" for _ in header) + "|\n")
    for m in methods:
        cells = [tools.markdown_cell(method_legend(next(
            e for e in summary if e["panel"] == panel and e["method"] == m)))]
        for s, _ in starts:
            e = by_key.get((panel, s, m))
            cells.append("%.0f %% (%d/%d)" % (100 * e["success_rate"], e["successes"],
                                              e["runs"]) if e else "")
        f.write("| " + " | ".join(cells) + " |\n")
    f.write(errors_intro)
    # The end-to-end times where the runs wrote them (sweeps since --times).
    shown = [(key, heading) for _, key, heading in TIME_COLUMNS
             if any(e.get(key) is not None for e in summary if e["panel"] == panel)]
    header = (["method", group, "runs", "failed"] + [h for _, h in ERROR_COLUMNS] + ["time (s)"] +
              [h for _, h in shown] + ["success (95 % interval)"])
    f.write("| " + " | ".join(header) + " |\n|" + "|".join("---" for _ in header) + "|\n")
    for m in methods:
        for s, a in starts:
            e = by_key.get((panel, s, m))
            if e:
                cells = [tools.markdown_cell(e["method"]), start_heading(s, a),
                         str(e["runs"]), str(e["failed"])]
                for column, _ in ERROR_COLUMNS:
                    values = [e["%s_%s" % (p, column)] for p, _ in PERCENTILES]
                    # Blank where no run gave that error.
                    cells.append("" if all(v is None for v in values) else
                                 " / ".join(g(v) for v in values))
                cells.append(g(e["median_time_s"]))
                cells += [g(e.get(key)) for key, _ in shown]
                cells.append(interval_text(e))
                f.write("| " + " | ".join(cells) + " |\n")


def interval_text(entry):
    """'67 % (21-94 %)': the success rate and its 95 % Wilson interval."""
    return "%.0f %% (%.0f-%.0f %%)" % (100 * entry["success_rate"], 100 * entry["success_low"],
                                      100 * entry["success_high"])


def level_text(value, unit):
    return "%g%s" % (value, unit) if value is not None else "none"


def write_basins(f, entries, problem):
    """The basin table of one panel."""
    shifts = any(e["shift_levels"] for e in entries)
    header = ["method"] + (["band"] if problem else []) + [
        "%s, %d %%" % (kind, round(100 * t)) for kind in (("rotation", "shift") if shifts
                                                          else ("rotation",))
        for t in BASIN_LEVELS]
    rotations = sorted({v for e in entries for v in e["rotation_levels"]})
    f.write("\nBasins: the largest initial rotation%s at which a method succeeds in at least "
            "%s of the runs, counting a level only when every smaller level does too (none: "
            "already the smallest fails); rotations tried: %s deg%s:\n\n" % (
                " (and shift, as a fraction of the bounding-box diagonal)" if shifts else "",
                " and ".join("%d %%" % round(100 * t) for t in BASIN_LEVELS),
                ", ".join("%g" % v for v in rotations) or "none",
                "; shifts: %s" % ", ".join("%g" % v for v in sorted(
                    {v for e in entries for v in e["shift_levels"]})) if shifts else ""))
    f.write("| " + " | ".join(header) + " |\n|" + "|".join("---" for _ in header) + "|\n")
    for e in entries:
        cells = [tools.markdown_cell(e["method"])] + ([e["band"].replace("overlap ", "")]
                                                      if problem else [])
        for kind, unit in (("rotation", " deg"), ("shift", "")):
            if kind == "shift" and not shifts:
                continue
            for t in BASIN_LEVELS:
                cells.append(level_text(e["%s_basin_%d" % (kind, round(100 * t))], unit)
                             if e["%s_levels" % kind] else "")
        f.write("| " + " | ".join(cells) + " |\n")


def write_pairs(f, entries):
    """The paired comparisons of one panel."""
    f.write("\nPaired comparisons on the problems both methods ran: wins (A succeeds, B "
            "fails), losses (the reverse), ties, and the exact two-sided McNemar p-value "
            "(binomial sign test on the wins and losses); a verdict where p < 0.05:\n\n")
    header = ["A", "B", "problems", "wins", "losses", "ties", "p", "verdict"]
    f.write("| " + " | ".join(header) + " |\n|" + "|".join("---" for _ in header) + "|\n")
    for e in entries:
        f.write("| " + " | ".join([tools.markdown_cell(e["method_a"]),
                                   tools.markdown_cell(e["method_b"]), str(e["problems"]),
                                   str(e["wins"]), str(e["losses"]), str(e["ties"]),
                                   "%.3g" % e["p_value"], tools.markdown_cell(e["verdict"])])
                + " |\n")


PAIRED_CSV_COLUMNS = ["method_a", "method_b", "problems", "wins", "losses", "ties", "p_value",
                      "verdict"]
BASIN_CSV_COLUMNS = ["band", "method"] + [
    "%s_basin_%d" % (kind, round(100 * t)) for kind in ("rotation", "shift") for t in BASIN_LEVELS]


ERRORS_INTRO = ("\nFinal errors (median / 75th / 95th percentile), median times per run and the "
                "success rate with its 95 %% Wilson interval, per method%s:\n\n")


def write_summary(out, rows, max_angle, max_translation):
    """summary.csv and summary.md from the rows of sweep.csv. Returns the
    summary rows (per start level or overlap band) and the panel columns."""
    columns, summary = summarize(rows, max_angle, max_translation)
    used = [c for c in SUMMARY_CSV_COLUMNS if c not in AXIS_COLUMNS or c in columns]
    problem = is_problem_sweep(rows)
    views = problem_views(rows, max_angle, max_translation) if problem else {}
    csv_rows = summary
    if problem:
        for e in summary:
            e["overlap_band"] = e["start"]
        at = used.index("angle_deg") + 1
        used[at:at] = PROBLEM_SUMMARY_COLUMNS
        csv_rows = summary + views["rotation"] + views["all"] + views["band x rotation"]
    tools.write_csv(os.path.join(out, "summary.csv"), [(c, c) for c in used], csv_rows)
    panel_cols = [c for c in used if c == "dataset" or c in AXIS_COLUMNS]
    _, pairs = paired_comparisons(rows, max_angle, max_translation)
    tools.write_csv(os.path.join(out, "paired.csv"),
                    [(c, c) for c in panel_cols + PAIRED_CSV_COLUMNS], pairs)
    _, basin_rows = basins(rows, max_angle, max_translation)
    csv_basins = [dict(e, **{k: v if v is not None else "none" for k, v in e.items()
                             if "_basin_" in k and e[k.split("_")[0] + "_levels"]})
                  for e in basin_rows]
    tools.write_csv(os.path.join(out, "basins.csv"),
                    [(c, c) for c in panel_cols + BASIN_CSV_COLUMNS], csv_basins)
    panels = panel_levels(summary)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("# icpbench-sweep\n\n")
        settings = settings_text(rows)
        if settings:
            f.write("- %s\n" % settings)
        f.write("- %s; failed runs count as unsuccessful\n" % criterion_text(max_angle, max_translation))
        f.write("- errors: median / 75th / 95th percentile over the finished runs (linear "
                "between the nearest ranks); time: the median of the method calls' wall-clock "
                "seconds per run (\"Time:\" lines, without the nearest-neighbour matching)\n")
        if any(r.get(c) for r in rows for c, _, _ in TIME_COLUMNS):
            f.write("- wall, matching, method: medians of each run's --times file: the whole "
                    "run from the program's start (a peer's: from its main, loading Open3D "
                    "included), its nearest-neighbour searches and pairing, its method calls "
                    "(a peer's: Open3D's calls, their matching included; its matching blank)\n")
        f.write("- success intervals: 95 % Wilson score intervals; basins and paired "
                "comparisons: after each panel's tables (also in basins.csv and paired.csv)\n")
        group = "overlap" if problem else "start"
        for panel, (starts, methods) in panels.items():
            f.write("\n## %s\n\n" % panel_title(panel, columns))
            write_tables(f, summary, panel, starts, methods, group,
                         "Success rate (successes / runs) per method and %s:\n\n" % group,
                         ERRORS_INTRO % (" and overlap band" if problem else " and start"))
            if problem:
                write_problem_tables(f, views, panel, methods)
            write_basins(f, [e for e in basin_rows if e["panel"] == panel], problem)
            write_pairs(f, [e for e in pairs if e["panel"] == panel])
    return summary, columns


def write_problem_tables(f, views, panel, methods):
    """A problem file's tables of one panel beyond those per band: per
    rotation level of the misplacement, with every problem in a last column,
    then per band and level."""
    level_entries = [e for e in views["rotation"] + views["all"] if e["panel"] == panel]
    levels, _ = panel_levels(level_entries)[panel]
    write_tables(f, level_entries, panel, levels, methods, "rotation",
                 "\nSuccess rate (successes / runs) per method and initial rotation (the "
                 "angle of the problem's misplacement; all: every problem):\n\n",
                 ERRORS_INTRO % " and initial rotation")
    cross = [e for e in views["band x rotation"] if e["panel"] == panel]
    cells, _ = panel_levels(cross)[panel]
    by_key = {(e["start"], e["method"]): e for e in cross}
    f.write("\nSuccess rate (successes / runs) per method, overlap band and initial "
            "rotation:\n\n")
    header = ["method"] + [s.replace("overlap ", "").replace("rotation ", "")
                           for s, _ in cells]
    f.write("| " + " | ".join(header) + " |\n|" + "|".join("---" for _ in header) + "|\n")
    for m in methods:
        row = [tools.markdown_cell(m)]
        for s, _ in cells:
            e = by_key.get((s, m))
            row.append("%.0f %% (%d/%d)" % (100 * e["success_rate"], e["successes"],
                                            e["runs"]) if e else "")
        f.write("| " + " | ".join(row) + " |\n")


def start_heading(start, angle):
    """A start level as a column heading: the angle for random starts."""
    if angle is not None and (start.startswith("a") or start == rotation_text(angle)):
        return "%g deg" % angle
    return start if angle is None else "%s (%.3g deg)" % (start, angle)


# ---------------------------------------------------------------- plots

# A family of more methods than this takes several rows (the ten kernel
# methods: the point ones, then the plane ones), so the plot stays readable.
MAX_PANELS_PER_ROW = 5


def panel_rows(methods, entries):
    """The methods in rows, one row per family in order of appearance (rows
    of up to MAX_PANELS_PER_ROW); a sweep.csv without families: rows of up
    to four."""
    family = {e["method"]: e.get("family", "") for e in entries}
    if not all(family.get(m) for m in methods):
        return [methods[k:k + 4] for k in range(0, len(methods), 4)]
    rows = {}
    for m in methods:
        rows.setdefault(family[m], []).append(m)
    return [ms[k:k + MAX_PANELS_PER_ROW] for ms in rows.values()
            for k in range(0, len(ms), MAX_PANELS_PER_ROW)]


def success_plot(out, suffix, starts, methods, entries, plane, legend, pngs, title):
    """The success rate against the initial angle (or the overlap band):
    small multiples, one panel per method, a row per family, each with the
    other methods in grey behind it, so that equal rates never hide a line."""
    by_angle = all(a is not None for _, a in starts)
    data = []
    for i, m in enumerate(methods):
        stem = os.path.join("plot", "success%s-%d.dat" % (suffix, i))
        with open(os.path.join(out, stem), "w") as f:
            f.write("# %s\tsuccess rate (%%)\t95 %% Wilson interval: low\thigh\n" % (
                "initial angle (deg)" if by_angle else "overlap band (position)"))
            for k, (s, a) in enumerate(starts):
                e = next((x for x in entries if x["start"] == s and x["method"] == m), None)
                if e:
                    f.write("%.17g\t%.17g\t%.17g\t%.17g\n" % (
                        a if by_angle else k, 100 * e["success_rate"], 100 * e["success_low"],
                        100 * e["success_high"]))
        data.append(tools.gp_string(stem))
    rows = panel_rows(methods, entries)
    columns = max(len(r) for r in rows)
    png = "success%s.png" % suffix
    pngs.append(png)
    kind = "initial angle" if by_angle else "overlap"
    lines = ["set terminal pngcairo size %d,%d enhanced font 'Sans,10'"
             % (120 + 420 * columns, 140 + 300 * len(rows)),
             "set output %s" % tools.gp_string(png),
             "unset logscale", "set format x '%g'", "set format y '%g'",
             "set xlabel %s" % tools.gp_string("initial rotation angle (degrees)" if by_angle
                                               else "overlap (fraction)"),
             "set ylabel 'success rate (%)'",
             "set xrange [*:*]", "set yrange [-3:103]", "set offsets graph 0.05, graph 0.05, 0, 0",
             "set key off",
             "set multiplot layout %d,%d title %s noenhanced" % (
                 len(rows), columns, tools.gp_string(
                     "Success rate against %s: %s\none panel per method, a row per family (or two), "
                     "bars: 95 %% Wilson intervals; grey: the other methods" % (kind, title)))]
    if not by_angle:
        lines.append("set xtics (%s) noenhanced" % ", ".join(
            "%s %d" % (tools.gp_string(s.replace("overlap ", "")), k)
            for k, (s, _) in enumerate(starts)))
    for row in rows:
        for m in row:
            i = methods.index(m)
            grey = ["%s using 1:2 with linespoints lc rgb '#c8c8c8' lw 1 pt 7 ps 0.4" % data[j]
                    for j in range(len(methods)) if j != i]
            style = tools.gp_line_style(i, plane[m])
            lines += ["set title %s noenhanced" % tools.gp_string(legend[m]),
                      "plot " + ", \\\n     ".join(grey + [
                          # The bars solid for every method: dashes would break them up.
                          "%s using 1:2:3:4 with yerrorbars %s ps 0 lw 1" % (
                              data[i], tools.gp_line_style(i, False)),
                          "%s using 1:2 with linespoints %s ps 1 lw 2" % (data[i], style)])]
        lines += ["set multiplot next"] * (columns - len(row))
    return lines + ["unset multiplot", "set offsets 0, 0, 0, 0", "set xtics autofreq",
                    "set key on", "set terminal pngcairo size 1200,700 enhanced font 'Sans,11'"]


ERROR_FLOOR = 1e-20  # log axis: exact zeros are drawn here


def plot_script(out, rows, summary, columns, max_angle, max_translation):
    """Writes the plot data under plot/ and returns the gnuplot script and
    the names of the PNGs it makes: per panel the success rate against the
    initial angle, and the cumulative distributions of the final rotation
    and translation errors."""
    plot_dir = os.path.join(out, "plot")
    os.makedirs(plot_dir, exist_ok=True)
    panels = panel_levels(summary)
    names = tools.unique_dir_names([panel_title(p, columns).replace(", ", "-").replace(" ", "_")
                                    for p in panels])
    single = len(panels) == 1
    settings = settings_text(rows)
    by_level = (summarize(rows, max_angle, max_translation, level_group)[1]
                if is_problem_sweep(rows) else None)
    lines = tools.gp_header("icpbench-sweep")
    pngs = []
    for (panel, (starts, methods)), name in zip(panels.items(), names):
        suffix = "" if single else "-" + name
        entries = [e for e in summary if e["panel"] == panel]
        plane = {e["method"]: e["residual"] == "plane" for e in entries}
        legend = {e["method"]: method_legend(e) for e in entries}
        title = panel_title(panel, columns) + ("\n" + settings if settings else "")
        counts = sorted({e["runs"] for e in entries})
        runs_text = "%s run%s per method and " % (
            counts[0] if len(counts) == 1 else "%d to %d" % (counts[0], counts[-1]),
            "" if counts == [1] else "s") + (
            "start" if all(a is not None for _, a in starts) else "overlap band")

        lines += success_plot(out, suffix, starts, methods, entries, plane, legend, pngs,
                              "%s\n%s; %s" % (title, criterion_text(max_angle, max_translation),
                                               runs_text))
        if by_level is not None:
            # A problem file: the same against the misplacement's rotation.
            level_entries = [e for e in by_level if e["panel"] == panel]
            levels, _ = panel_levels(level_entries)[panel]
            counts = sorted({e["runs"] for e in level_entries})
            lines += success_plot(
                out, suffix + "-rotation", levels, methods, level_entries, plane, legend, pngs,
                "%s\n%s; %s run%s per method and initial rotation" % (
                    title, criterion_text(max_angle, max_translation),
                    counts[0] if len(counts) == 1 else "%d to %d" % (counts[0], counts[-1]),
                    "" if counts == [1] else "s"))

        for kind, column, limit, label in (
                ("rotation", "rotation_error_deg", max_angle, "final rotation error (degrees)"),
                ("translation", "translation_error", max_translation,
                 "final translation error / bounding-box diagonal")):
            cdf_plots = []
            for i, m in enumerate(methods):
                runs = [r for r in rows if r.get("status") != "skipped" and r["method"] == m and
                        tuple(r.get(c, "") for c in columns) == panel]
                values = []
                for r in runs:
                    v, d = number(r.get(column)), number(r.get("diagonal"))
                    if r.get("status") == "ok" and v is not None:
                        values.append(max(v / d if kind == "translation" and d else v, ERROR_FLOOR))
                values.sort()
                stem = os.path.join("plot", "cdf-%s%s-%d.dat" % (kind, suffix, i))
                with open(os.path.join(out, stem), "w") as f:
                    # Failed runs stay in the count: the curve ends below 1.
                    f.write("# error\tfraction of runs with a smaller or equal error\n")
                    for k, v in enumerate(values, 1):
                        if k == 1:
                            f.write("%.17g\t0\n" % v)
                        f.write("%.17g\t%.17g\n" % (v, k / len(runs)))
                if values:
                    cdf_plots.append("%s using 1:2 with steps %s lw 2 title %s" % (
                        tools.gp_string(stem), tools.gp_line_style(i, plane[m]),
                        tools.gp_string(legend[m])))
            png = "cdf-%s%s.png" % (kind, suffix)
            pngs.append(png)
            if not cdf_plots:
                cdf_plots = ["NaN notitle"]
            lines += ["set output %s" % tools.gp_string(png),
                      "set title %s noenhanced" % tools.gp_string(
                          "Cumulative distribution of the final %s error: %s\n%s; dotted: the "
                          "success limit; errors below %g drawn at %g" % (
                              kind, title, runs_text, ERROR_FLOOR, ERROR_FLOOR)),
                      "set logscale x", "set format x '10^{%L}'", "set format y '%g'",
                      "set xlabel %s" % tools.gp_string(label + ", log scale"),
                      "set ylabel 'fraction of runs'",
                      "set xrange [*:*]", "set yrange [0:1.02]",
                      "set arrow 1 from %.17g, graph 0 to %.17g, graph 1 nohead dt 3 lw 1.5 "
                      "lc rgb '#555555'" % (limit, limit),
                      "plot " + ", \\\n     ".join(cdf_plots), "unset arrow 1"]
    lines.append("set output")
    return "\n".join(lines) + "\n", pngs


# ---------------------------------------------------------------- benchmark problem files
#
# One problem per line: id source target overlap t1 ... t12, separated by
# white space or by commas; the clouds relative to the file; t1 ... t12 the
# initial misplacement of the source, a 3x4 matrix row by row. The clouds
# are stored aligned, so the registration must undo the misplacement: the
# truth is the identity.

RIGID_TOLERANCE = 1e-6  # as icpbench's --init
DEFAULT_OVERLAP_BANDS = (0.25, 0.5, 0.75)


class Problem:
    def __init__(self, line, pid, source, target, overlap, matrix):
        self.line, self.id, self.source, self.target = line, pid, source, target
        self.overlap, self.matrix = overlap, matrix

    def init_text(self):
        """The misplacement as icpbench's --init reads it: three rows of four."""
        return "".join(" ".join(repr(v) for v in self.matrix[4 * r:4 * r + 4]) + "\n"
                       for r in range(3))


def rigidity(matrix):
    """(det R, largest |R^T R - I| entry) of the rotation part of a 3x4."""
    R = [matrix[4 * r:4 * r + 3] for r in range(3)]
    det = (R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1])
           - R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0])
           + R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]))
    off = max(abs(sum(R[k][i] * R[k][j] for k in range(3)) - (i == j))
              for i in range(3) for j in range(3))
    return det, off


def problem_fields(line):
    return [f.strip() for f in line.split(",")] if "," in line else line.split()


def read_problems(path):
    """The problems of a benchmark problem file, every line checked; a
    fault is refused with the file and the line."""
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise tools.UsageError("--problems: cannot read '%s': %s" % (path, e.strerror or e))
    base = os.path.dirname(os.path.abspath(path))
    problems, seen, first = [], {}, True
    for lineno, text in enumerate(lines, 1):
        if not text.strip():
            continue
        fields = problem_fields(text)

        def fail(what, lineno=lineno):
            shown = "".join(c if c.isprintable() and c != "\ufffd" else "?" for c in what)
            raise tools.UsageError("%s:%d: %s" % (path, lineno, shown))
        numeric = [NUMBER.fullmatch(v) is not None for v in fields[3:]]
        if first and not any(numeric):
            first = False  # the header
            continue
        first = False
        if len(fields) != 16:
            fail("%d fields; a problem has 16: id source target overlap t1 ... t12" % len(fields))
        if "" in fields:
            fail("field %d is empty" % (fields.index("") + 1))
        pid, source, target = fields[:3]
        if pid in seen:
            fail("problem '%s' again (first on line %d)" % (pid, seen[pid]))
        seen[pid] = lineno
        clouds = []
        for what, name in (("source", source), ("target", target)):
            full = os.path.normpath(os.path.join(base, name))
            if not os.path.isfile(full):
                fail("%s cloud '%s' not found (%s)" % (what, name, full))
            clouds.append(full)
        overlap = float(fields[3]) if NUMBER.fullmatch(fields[3]) else math.nan
        if not 0 <= overlap <= 1:
            fail("overlap '%s' is not a fraction from 0 to 1" % fields[3])
        matrix = []
        for k, v in enumerate(fields[4:], 1):
            value = float(v) if NUMBER.fullmatch(v) else math.nan
            if not math.isfinite(value):
                fail("t%d '%s' is not a finite number" % (k, v))
            matrix.append(value)
        det, off = rigidity(matrix)
        if abs(det - 1) > RIGID_TOLERANCE or off > RIGID_TOLERANCE:
            fail("the misplacement is not rigid: det R = %.9g, largest |R^T R - I| entry %.3g "
                 "(tolerance %g)" % (det, off, RIGID_TOLERANCE))
        problems.append(Problem(lineno, pid, clouds[0], clouds[1], overlap, matrix))
    if not problems:
        raise tools.UsageError("%s holds no problem" % path)
    return problems


def overlap_bands(edges):
    """[(label, low, high)] for band edges inside (0, 1): [0, e1), ...,
    [ek, 1]."""
    cuts = [0.0] + list(edges) + [1.0]
    return [("overlap %g-%g" % (lo, hi), lo, hi) for lo, hi in zip(cuts, cuts[1:])]


def band_of(overlap, bands):
    for band in bands:
        if overlap < band[2]:
            return band
    return bands[-1]
