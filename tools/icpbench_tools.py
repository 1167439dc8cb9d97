"""Shared code of icpbench-compare and icpbench-sweep: the method table, the
default method list, running icpbench in a fresh directory, reading back one
run, the summary tables and the gnuplot plots.

Python 3 standard library only."""

import csv
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys

# code, method name, takes a parameter, point-to-plane
METHODS = [
    ("p2", "PointL2", False, False),
    ("p2t", "PointL2T", False, False),
    ("prw", "PointRW", True, False),
    ("prwt", "PointRWT", True, False),
    ("p1h", "PointL1H", True, False),
    ("p1", "PointL1", False, False),
    ("pi", "PointLi", False, False),
    ("pl2", "PlaneL2", False, True),
    ("plrw", "PlaneRW", True, True),
    ("pl1h", "PlaneL1H", True, True),
    ("pl1", "PlaneL1", False, True),
    ("pli", "PlaneLi", False, True),
]
METHOD_INFO = {m[0]: m for m in METHODS}
HUBER_CODES = ("p1h", "pl1h")
SDP_CODES = ("p1", "pi")
# Beyond these sizes one csdp pass takes from seconds to minutes.
DEFAULT_SDP_LIMITS = {"p1": 2000, "pi": 6000}
DEFAULT_REWEIGHT_EXPONENT = "1"
DEFAULT_HUBER_FRACTION = 0.01
DEFAULT_THRESHOLD_FRACTION = 1e-4


class UsageError(Exception):
    """A command line or input the user must fix; nothing has been run."""


# ---------------------------------------------------------------- locating

def script_dir():
    return os.path.dirname(os.path.realpath(sys.argv[0]))


def find_program(name, explicit=None):
    """The program `name`: next to this script (installed bin/ or the build
    tree), else in ../build from the source tree, else on PATH."""
    if explicit:
        path = explicit if os.sep in explicit else shutil.which(explicit)
        if not path or not os.access(path, os.X_OK):
            raise UsageError("cannot run '%s'" % explicit)
        return os.path.abspath(path)
    here = script_dir()
    for candidate in (os.path.join(here, name), os.path.join(here, os.pardir, "build", name)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.realpath(candidate)
    found = shutil.which(name)
    if found:
        return os.path.abspath(found)
    raise UsageError("cannot find %s next to %s, in the build tree or on PATH; "
                     "build it or name it with --icpbench" % (name, here))


# ---------------------------------------------------------------- data sets

def resolve_data_dir(path):
    """The directory holding points.xyz and transform.txt; a working
    directory with data/ inside is accepted too."""
    if not os.path.isdir(path):
        raise UsageError("data directory '%s' does not exist" % path)
    for d in (path, os.path.join(path, "data")):
        if os.path.isfile(os.path.join(d, "points.xyz")):
            if not os.path.isfile(os.path.join(d, "transform.txt")):
                raise UsageError("'%s' has points.xyz but no transform.txt" % d)
            return os.path.abspath(d)
    raise UsageError("'%s' holds no points.xyz (nor data/points.xyz)" % path)


def bounding_box_diagonal(path):
    """Diagonal of the bounding box of a points.xyz file, read like icpbench
    reads it: six numbers per record until the first text that is not a
    number (an incomplete last record is dropped)."""
    lo, hi = [math.inf] * 3, [-math.inf] * 3
    record = []
    with open(path, "r", errors="replace") as f:
        for line in f:
            for tok in line.split():
                try:
                    v = float(tok)
                except ValueError:
                    v = math.nan
                if "_" in tok or not math.isfinite(v):
                    return _diagonal(lo, hi)
                record.append(v)
                if len(record) == 6:
                    for k in range(3):
                        lo[k], hi[k] = min(lo[k], record[k]), max(hi[k], record[k])
                    record = []
    return _diagonal(lo, hi)


def _diagonal(lo, hi):
    if lo[0] > hi[0]:
        return 0.0
    return math.sqrt(sum((hi[k] - lo[k]) ** 2 for k in range(3)))


# ---------------------------------------------------------------- methods

class MethodSpec:
    """One method to run: its code and the parameter text handed to icpbench
    (None for the codes that take none)."""

    def __init__(self, code, param=None):
        self.code = code
        self.param = param

    @property
    def label(self):
        return self.code if self.param is None else "%s:%s" % (self.code, self.param)

    @property
    def plane(self):
        return METHOD_INFO[self.code][3]

    def icpbench_args(self, passes):
        args = [str(passes), self.code]
        if self.param is not None:
            args.append(self.param)
        return args


def huber_width(diagonal):
    return "%.3g" % (DEFAULT_HUBER_FRACTION * diagonal) if diagonal > 0 else "1e-3"


def parse_method_spec(text, diagonal):
    """CODE or CODE:PARAM; a missing parameter gets the default (p = 1 for the
    reweighted codes, 1 % of the bounding-box diagonal for the Huber width)."""
    code, sep, param = text.partition(":")
    if code not in METHOD_INFO:
        raise UsageError("unknown method '%s' (valid: %s)" % (code, " ".join(m[0] for m in METHODS)))
    needs = METHOD_INFO[code][2]
    if not needs:
        if sep:
            raise UsageError("method %s takes no parameter ('%s')" % (code, text))
        return MethodSpec(code)
    if not sep or param == "":
        return MethodSpec(code, huber_width(diagonal) if code in HUBER_CODES
                          else DEFAULT_REWEIGHT_EXPONENT)
    try:
        value = float(param)
    except ValueError:
        value = float("nan")
    if not math.isfinite(value) or param != param.strip() or "_" in param:
        raise UsageError("parameter of %s is not a finite number: '%s'" % (code, param))
    if code in HUBER_CODES and not value > 0:
        raise UsageError("the Huber width of %s must be > 0 ('%s')" % (code, param))
    return MethodSpec(code, param)


def default_methods(points, diagonal, sdp_limits):
    """All twelve with their default parameters; the SDP methods only when
    the cloud is small enough. Returns (choices, notes on skipped ones)."""
    choices, skipped = [], []
    for code, _, _, _ in METHODS:
        limit = sdp_limits.get(code)
        if limit is not None and points > limit:
            skipped.append("%s skipped: %d points > %d, too slow for the SDP solver "
                           "(raise --%s-max-points to run it)" % (code, points, limit, code))
            continue
        choices.append(parse_method_spec(code, diagonal))
    return choices, skipped


def data_set_name(data_dir):
    """A short name: the directory's name, or its parent's for .../NAME/data."""
    base = os.path.basename(data_dir)
    return os.path.basename(os.path.dirname(data_dir)) if base == "data" else base


def unique_dir_names(labels):
    """A file-system-safe directory name per label, unique within the list."""
    names, seen = [], set()
    for label in labels:
        base = "".join(c if c.isalnum() or c in "._-" else "_" for c in label.replace(":", "_"))
        base = base.strip(".") or "run"
        name, k = base, 2
        while name in seen:
            name, k = "%s-%d" % (base, k), k + 1
        seen.add(name)
        names.append(name)
    return names


# ---------------------------------------------------------------- one run

def run_icpbench(icpbench, run_dir, args, code, timeout=None):
    """Runs icpbench with `args` in `run_dir` (which holds data/), keeping
    its standard output and error, the command and the exit status there.
    Returns the exit status, or None when the run timed out."""
    env = dict(os.environ)
    if code in SDP_CODES:
        env["OMP_NUM_THREADS"] = "1"  # csdp's BLAS threads only slow it down on small machines
    with open(os.path.join(run_dir, "command.txt"), "w") as f:
        f.write(" ".join(shell_quote(a) for a in [icpbench] + args) + "\n")
    with open(os.path.join(run_dir, "stdout.txt"), "wb") as out, \
         open(os.path.join(run_dir, "stderr.txt"), "wb") as err:
        proc = subprocess.Popen([icpbench] + args, cwd=run_dir, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # The whole session: csdp runs as a child of icpbench.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            status = None
        except BaseException:
            # Interrupted: the run's own session does not get the signal.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
    with open(os.path.join(run_dir, "exit-status.txt"), "w") as f:
        f.write("timeout %s\n" % timeout if status is None else "%d\n" % status)
    return status


def shell_quote(s):
    if s and all(c.isalnum() or c in "@%+=:,./-_" for c in s):
        return s
    return "'" + s.replace("'", "'\"'\"'") + "'"


def _read_lines(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return None


def _numbers(line):
    out = []
    for tok in line.split():
        try:
            out.append(float(tok))
        except ValueError:
            return None
    return out


def summarize_run(run_dir, threshold):
    """Everything a table row needs, read back from a finished run directory:
    status, final statistics, pose error, passes to reach `threshold`,
    method times, and the per-evaluation curves for the plots."""
    row = {"status": "ok", "reason": "", "note": ""}
    status_lines = _read_lines(os.path.join(run_dir, "exit-status.txt"))
    stderr_raw = _read_lines(os.path.join(run_dir, "stderr.txt")) or []
    stderr_lines = [l.strip() for l in stderr_raw if l.strip()]
    stdout_lines = _read_lines(os.path.join(run_dir, "stdout.txt")) or []
    if not status_lines:
        row["status"], row["reason"] = "failed", "the run did not finish (no exit status)"
    elif status_lines[0].startswith("timeout"):
        row["status"] = "failed"
        row["reason"] = "timed out after %s s" % status_lines[0].split()[1]
    else:
        code = int(status_lines[0])
        if code != 0:
            row["status"] = "failed"
            if code < 0:
                what = "killed by signal %d" % -code
            else:
                what = "exit status %d" % code
            # The program's own message, without its usage text.
            message = next((l.strip() for l in stderr_raw if l.strip() and
                            not l.startswith(("usage:", " ", "Reads "))), "")
            row["reason"] = what + (": " + message if message else "")
    failures = sum(1 for l in stderr_lines if l == "Optimization failed!")
    if failures:
        row["note"] = "Optimization failed! in %d pass%s" % (failures, "" if failures == 1 else "es")

    times = []
    for l in stdout_lines:
        if l.startswith("Time:"):
            try:
                times.append(float(l[5:]))
            except ValueError:
                pass
    result = [n for n in (_numbers(l) for l in _read_lines(os.path.join(run_dir, "result.txt")) or [])
              if n and len(n) >= 3]
    pose = [n for n in (_numbers(l) for l in _read_lines(os.path.join(run_dir, "pose.txt")) or [])
            if n and len(n) >= 2]
    row["passes"] = len(times)
    row["result"] = [r[:3] for r in result]
    row["rms_curve"] = [r[1] for r in result]
    row["times"] = times
    row["pose_curve"] = pose
    if result:
        row["initial_rms"] = result[0][1]
        row["final_mean"], row["final_rms"], row["final_max"] = result[-1][:3]
        row["passes_to_threshold"] = next((k for k, r in enumerate(result) if r[1] < threshold), None)
    if pose:
        row["initial_rotation_deg"], row["initial_translation"] = pose[0][:2]
        row["rotation_error_deg"], row["translation_error"] = pose[-1][:2]
    if times:
        row["total_time_s"] = sum(times)
        row["median_time_s"] = statistics.median(times)
    return row


# ---------------------------------------------------------------- tables

def fmt(value, digits=6):
    if value is None or value == "":
        return ""
    if isinstance(value, float):
        return "%.*g" % (digits, value)
    return str(value)


SUMMARY_COLUMNS = [
    ("method", "method"), ("code", "code"), ("param", "param"), ("status", "status"),
    ("passes", "passes"), ("final_mean", "final mean"), ("final_rms", "final RMS"),
    ("final_max", "final max"), ("rotation_error_deg", "rotation error (deg)"),
    ("translation_error", "translation error"), ("passes_to_threshold", "passes to RMS < T"),
    ("total_time_s", "total time (s)"), ("median_time_s", "median time per pass (s)"),
    ("note", "note"),
]


RESULT_KEYS = ("final_mean", "final_rms", "final_max", "rotation_error_deg", "translation_error",
               "passes_to_threshold", "total_time_s", "median_time_s")


def row_values(choice, row):
    values = dict(row)
    values["method"] = choice.label
    values["code"] = choice.code
    values["param"] = choice.param if choice.param is not None else ""
    if row["status"] == "failed":
        # What a failed run left behind is in its directory, not in the table.
        for key in RESULT_KEYS:
            values.pop(key, None)
        values["note"] = "; ".join(x for x in (row["reason"], row["note"]) if x)
    elif row["status"] == "skipped":
        values["note"] = row["reason"]
    return values


def write_csv(path, columns, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow([c[0] for c in columns])
        for r in rows:
            w.writerow([fmt(r.get(c[0])) for c in columns])


def write_markdown_table(f, columns, rows, digits=3):
    f.write("| " + " | ".join(c[1] for c in columns) + " |\n")
    f.write("|" + "|".join("---" for _ in columns) + "|\n")
    for r in rows:
        cells = []
        for key, _ in columns:
            v = r.get(key)
            text = fmt(v, digits) if key not in ("total_time_s", "median_time_s") else fmt(v, 3)
            if key == "passes_to_threshold" and v is None and r.get("status") == "ok":
                text = "not reached"
            cells.append(text.replace("|", "\\|"))
        f.write("| " + " | ".join(cells) + " |\n")


# ---------------------------------------------------------------- plots

PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
           "#e377c2", "#17becf", "#000000", "#bcbd22", "#00008b", "#b8860b"]


def write_plot_data(out_dir, entries):
    """Per curve one data file under plot/: pass, RMS, cumulative method
    time. `entries` are (label, file stem, row) of the runs with results."""
    plot_dir = os.path.join(out_dir, "plot")
    os.makedirs(plot_dir, exist_ok=True)
    files = []
    for label, stem, row in entries:
        name = os.path.join("plot", stem + ".dat")
        cumulative, total = [0.0], 0.0
        for t in row["times"]:
            total += t
            cumulative.append(total)
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("# pass\trms\tcumulative_method_time_s\n")
            for k, rms in enumerate(row["rms_curve"]):
                if rms > 0:  # log scale: an exact 0 cannot be drawn
                    f.write("%d\t%.17g\t%s\n" % (k, rms, "%.17g" % cumulative[k]
                                                  if k < len(cumulative) else "NaN"))
        files.append((label, name, row))
    return files


def gnuplot_script(files, plane_flags, title, threshold):
    def quote(s):
        return "'" + s.replace("'", "''") + "'"

    styles = []
    for i, (label, name, _) in enumerate(files):
        styles.append("%s using {X}:2 with linespoints lc rgb '%s' dt %d pt %d ps 0.7 lw 2 title %s"
                      % (quote(name), PALETTE[i % len(PALETTE)], 2 if plane_flags[i] else 1,
                         (i % 13) + 1, quote(label)))
    thr = "%.17g with lines lc rgb '#999999' dt 3 lw 1.5 title %s" % (
        threshold, quote("threshold %.3g" % threshold))
    lines = [
        "# Made by icpbench-compare; run 'gnuplot plot/plots.gp' in the output directory to redraw.",
        "set terminal pngcairo size 1100,650 enhanced font 'Sans,11'",
        "set encoding utf8",
        "set grid",
        "set key outside right top noenhanced",
        "set logscale y",
        "set format y '10^{%L}'",
        "set ylabel 'RMS nearest-neighbour distance (data units)'",
        "set output 'convergence.png'",
        "set title %s noenhanced" % quote("Convergence: " + title),
        "set xlabel 'pass'",
        "set xrange [0:*]",
        "plot " + ", \\\n     ".join([s.replace("{X}", "1") for s in styles] + [thr]),
        "set output 'time.png'",
        "set title %s noenhanced" % quote("RMS against method time: " + title),
        "set xlabel 'cumulative method time (s), log scale'",
        "set logscale x",
        "set format x '10^{%L}'",
        "set xrange [*:*]",
        "plot " + ", \\\n     ".join([s.replace("{X}", "3") for s in styles] + [thr]),
        "set output",
    ]
    return "\n".join(lines) + "\n"


def make_plots(out_dir, files, plane_flags, title, threshold, gnuplot="gnuplot"):
    """Writes plot/plots.gp and runs gnuplot on it in `out_dir`. Returns an
    error message, or None on success."""
    script = os.path.join(out_dir, "plot", "plots.gp")
    with open(script, "w") as f:
        f.write(gnuplot_script(files, plane_flags, title, threshold))
    exe = shutil.which(gnuplot)
    if not exe:
        return ("gnuplot not found (Debian package gnuplot-nox): convergence.png and time.png "
                "not made; the tables are written and plot/plots.gp can be run later")
    proc = subprocess.run([exe, os.path.join("plot", "plots.gp")], cwd=out_dir,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0:
        return "gnuplot failed (exit status %d): %s" % (proc.returncode, proc.stderr.strip())
    return None


def progress(program, text):
    sys.stderr.write("%s: %s\n" % (program, text))
    sys.stderr.flush()


def describe_run(choice, row):
    if row["status"] != "ok":
        return "%s FAILED (%s)" % (choice.label, row["reason"])
    parts = ["%s ok: %d passes" % (choice.label, row["passes"])]
    if "final_rms" in row:
        parts.append("RMS %s" % fmt(row["final_rms"], 3))
    if "rotation_error_deg" in row:
        parts.append("rotation error %s deg" % fmt(row["rotation_error_deg"], 3))
    if "total_time_s" in row:
        parts.append("method time %s s" % fmt(row["total_time_s"], 3))
    if row["note"]:
        parts.append(row["note"])
    return ", ".join(parts)
