"""Shared code of icpbench-compare and icpbench-sweep: finding icpbench and
what it offers (options, method table), the default method list, running
icpbench in a fresh directory with progress, reading back one run, output
directories, tables and gnuplot.

Python 3 standard library only."""

import csv
import math
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

# Substituted by CMake in the build tree and the installed copy.
VERSION = "@PROJECT_VERSION@"

# Beyond these sizes one pass of csdp takes from seconds to minutes.
DEFAULT_SDP_LIMITS = {"p1": 2000, "pi": 6000}
DEFAULT_REWEIGHT_EXPONENT = "1"
DEFAULT_HUBER_FRACTION = 0.01
# Kernel scales: the Huber kernels (phuber, plhuber) take the Huber width
# above, like p1h and pl1h; the others 5 % of the diagonal, wide enough that
# a misaligned start keeps weight on its inliers.
DEFAULT_KERNEL_FRACTION = 0.05
DEFAULT_THRESHOLD_FRACTION = 1e-4


class UsageError(Exception):
    """A command line or input the user must fix; nothing has been run."""


def version():
    """The project's version; from the source tree, its CMakeLists.txt."""
    if not VERSION.startswith("@"):
        return VERSION
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                               "CMakeLists.txt")) as f:
            found = re.search(r"project\(icpbench\s+VERSION\s+([\w.]+)", f.read())
        return found.group(1) if found else "unknown"
    except OSError:
        return "unknown"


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


def docs_dir():
    """The project's docs/ (source tree) or share/doc/icpbench (installed)."""
    here = os.path.dirname(os.path.abspath(__file__))
    for d in (os.path.join(here, os.pardir, "docs"), os.path.join(here, os.pardir, "doc", "icpbench")):
        if os.path.isfile(os.path.join(d, "huber.md")):
            return os.path.realpath(d)
    return None


# ---------------------------------------------------------------- the program

class Method:
    """One line of `icpbench --list-methods`."""

    def __init__(self, code, name, residual, family, param):
        self.code, self.name, self.residual, self.family = code, name, residual, family
        self.param_meaning = param

    @property
    def takes_param(self):
        return self.param_meaning != "-"

    @property
    def plane(self):
        return self.residual == "plane"


class Icpbench:
    """The icpbench program and what its --help and --list-methods say it
    offers; each is asked once."""

    def __init__(self, path):
        self.path = path
        self._help = self._methods = None

    def _ask(self, option):
        try:
            proc = subprocess.run([self.path, option], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=60)
        except (OSError, subprocess.SubprocessError) as e:
            raise UsageError("cannot run '%s %s': %s" % (self.path, option, e))
        if proc.returncode != 0:
            raise UsageError("'%s %s' failed (exit status %d): %s" % (
                self.path, option, proc.returncode, proc.stderr.strip()))
        return proc.stdout

    @property
    def help_text(self):
        if self._help is None:
            self._help = self._ask("--help")
        return self._help

    @property
    def options(self):
        """Every --option the usage text names."""
        return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", self.help_text))

    def offers(self, option):
        return option in self.options

    @property
    def flags(self):
        """The options the usage text names without a value after them
        (--help, --version, ...): '--option WORD' ending in two spaces or
        the line is an option with a value."""
        valued = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*) \S+(?=  |$)", self.help_text,
                                re.MULTILINE))
        return self.options - valued

    @property
    def has_ipm(self):
        return self.offers("--solver") and re.search(r"\bipm\b", self.help_text) is not None

    @property
    def methods(self):
        if self._methods is None:
            methods = []
            for line in self._ask("--list-methods").splitlines():
                fields = line.split("\t")
                if len(fields) != 5 or not fields[0]:
                    raise UsageError("'%s --list-methods' printed '%s', not the five tab-separated "
                                     "fields of a method" % (self.path, line))
                methods.append(Method(*fields))
            if not methods:
                raise UsageError("'%s --list-methods' printed no method" % self.path)
            self._methods = methods
        return self._methods

    def method(self, code):
        for m in self.methods:
            if m.code == code:
                return m
        raise UsageError("unknown method '%s' (valid: %s)"
                         % (code, " ".join(m.code for m in self.methods)))

    def version(self):
        return self._ask("--version").strip()


def option_value(options, name):
    """The value after the last `name` in an option list, or None."""
    found = option_values(options, name)
    return found[-1] if found else None


def option_values(options, name):
    """The value after each `name` in an option list."""
    return [options[k + 1] for k, a in enumerate(options[:-1]) if a == name]


# icpbench options whose value is a file to read. The tools run icpbench in
# directories of their own, so a relative path is made absolute first.
PATH_OPTIONS = ("--moving", "--model", "--init", "--truth")


def resolve_path_options(options, base=None):
    """The options with the file after each of PATH_OPTIONS made absolute
    against `base` (default: the working directory)."""
    out = list(options)
    for k in range(len(out) - 1):
        if out[k] in PATH_OPTIONS and out[k + 1]:
            out[k + 1] = os.path.abspath(os.path.join(base or os.getcwd(), out[k + 1]))
    return out


def path_option_inputs(options):
    """(option, file) for every file option, for check_out_apart."""
    return [(o, v) for o in PATH_OPTIONS for v in option_values(options, o)]


def exact_path_options(icp, user_options):
    """The fastest exact path the build offers for pl1, pli, p1 and pi,
    unless the user chose one: the built-in solver, else the dual simplex."""
    if "--solver" in user_options or "--simplex" in user_options:
        return []
    if icp.has_ipm:
        return ["--solver", "ipm"]
    return ["--simplex", "dual"] if icp.offers("--simplex") else []


def without_exact_path(options):
    """The options without --solver and --simplex and their values."""
    out, skip = [], False
    for a in options:
        if skip:
            skip = False
        elif a in ("--solver", "--simplex"):
            skip = True
        else:
            out.append(a)
    return out


def describe_exact_path(options):
    """How the LP and SDP methods solve, for titles and summaries."""
    solver, simplex = option_value(options, "--solver"), option_value(options, "--simplex")
    if solver == "ipm":
        return "exact steps: built-in solver (--solver ipm)"
    return "exact steps: GLPK %s simplex%s, csdp" % (
        simplex or "primal", " (--simplex %s)" % simplex if simplex else " (the default)")


def check_passed_options(icp, options, program, managed, why):
    """Refuses, in the options after '--', a word that is neither an option
    nor an option's value: icpbench would take it for PASSES or METHOD, ahead
    of the tool's own, and run something else under the tool's labels. Also
    refuses the options in `managed`, which the tool sets for every run
    (`why`: the reason, for the message). An option the usage text does not
    name is taken to have a value; icpbench refuses it anyway."""
    flags = icp.flags
    k = 0
    while k < len(options):
        word = options[k]
        if word in managed:
            raise UsageError("%s after '--': %s sets it for every run%s" % (word, program, why))
        if not word.startswith("-") or word in ("-", "--"):
            raise UsageError("'%s' after '--' is not an icpbench option: PASSES and the methods "
                             "come before the '--' (%s [options] PASSES ...)" % (word, program))
        if word in icp.options and word not in flags and k + 1 == len(options):
            # The tool's own PASSES would become its value.
            raise UsageError("%s after '--' has no value" % word)
        k += 1 if word in flags or not word.startswith("--") else 2


def _inside(path, directory):
    return os.path.commonpath([path, directory]) == directory


def check_out_apart(out, inputs):
    """Refuses an output directory that holds an input (emptying it first
    would delete the input) or lies in an input data directory. `inputs`:
    (what, path as given) pairs; links are followed on both sides."""
    real_out = os.path.realpath(out)
    for what, path in inputs:
        real = os.path.realpath(path)
        if _inside(real, real_out):
            raise UsageError("%s '%s' lies in --out '%s', which is emptied before the runs; "
                             "choose another --out" % (what, path, out))
        if os.path.isdir(real) and _inside(real_out, real):
            raise UsageError("--out '%s' lies in %s '%s'; choose another --out"
                             % (out, what, path))


def data_inputs(data_dir):
    """A data directory and its two files, for check_out_apart: either file
    may be a link to somewhere else."""
    return [("the data directory", data_dir)] + [
        ("the data file", os.path.join(data_dir, name)) for name in ("points.xyz", "transform.txt")]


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


def read_records(path):
    """The records of a points.xyz file, read like icpbench reads it: six
    numbers (a point and its normal) per record until the first text that
    is not a number (an incomplete last record is dropped)."""
    records, record = [], []
    with open(path, "r", errors="replace") as f:
        for line in f:
            for tok in line.split():
                try:
                    v = float(tok)
                except ValueError:
                    v = math.nan
                if "_" in tok or not math.isfinite(v):
                    return records
                record.append(v)
                if len(record) == 6:
                    records.append(record)
                    record = []
    return records


def read_points(path):
    """The points of a points.xyz file (read_records without the normals)."""
    return [r[:3] for r in read_records(path)]


def bounding_box_diagonal(points):
    if not points:
        return 0.0
    return math.sqrt(sum((max(p[k] for p in points) - min(p[k] for p in points)) ** 2
                         for k in range(3)))


def centroid(points):
    n = max(len(points), 1)
    return [math.fsum(p[k] for p in points) / n for k in range(3)]


# ---------------------------------------------------------------- point-cloud files
#
# A cloud that is not a points.xyz is read by icpbench's own reader, through
# its Python module: the tools accept exactly the files icpbench accepts.

_MODULE = []


def program_module():
    """icpbench's Python module (built with the program): importable as it
    is, or found beside these tools in a build tree (build/python), in
    ../build/python from the source tree, or under the prefix they are
    installed in (share/icpbench -> lib/pythonX.Y/dist-packages). None when
    there is none."""
    if _MODULE:
        return _MODULE[0]
    here = os.path.dirname(os.path.realpath(__file__))
    tried = [None, os.path.join(here, "python"), os.path.join(here, os.pardir, "build", "python"),
             os.path.join(here, os.pardir, os.pardir, "lib", "python%d.%d" % sys.version_info[:2],
                          "dist-packages")]
    found = None
    for directory in tried:
        if directory is not None:
            if not os.path.isdir(directory):
                continue
            sys.path.append(directory)
        try:
            import icpbench as found
            break
        except ImportError:
            if directory is not None:
                sys.path.remove(directory)
    _MODULE.append(found)
    return found


def need_program_module(why):
    module = program_module()
    if module is None:
        raise UsageError("%s needs icpbench's Python module, which was not found (build it: "
                         "Debian packages pybind11-dev python3-dev python3-numpy)" % why)
    return module


def read_cloud_bounds(path):
    """(point count, low corner, high corner) of a point cloud as icpbench
    reads it (PLY, PCD, text; told by content); points with a NaN (PCD's "no
    return") do not count."""
    module = need_program_module("reading %s" % path)
    try:
        cloud = module.read_cloud(path, drop_nan=True)
    except OSError as e:
        raise UsageError("cannot read %s: %s" % (path, e))
    except ValueError as e:
        raise UsageError("cannot read the points of %s" % e if path in str(e) else
                         "cannot read the points of %s: %s" % (path, e))
    points = cloud.points
    if len(points) == 0:
        raise UsageError("%s holds no point" % path)
    return (len(points), [float(v) for v in points.min(axis=0)],
            [float(v) for v in points.max(axis=0)])


def cloud_diagonal(path):
    _, lo, hi = read_cloud_bounds(path)
    return math.sqrt(sum((h - l) ** 2 for l, h in zip(lo, hi)))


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


def count_points(icp, data_dir, options, work, what=None):
    """Runs icpbench with 0 passes in the fresh directory `work` (with
    data/ linked to `data_dir` unless None): validates the data and the
    options the way icpbench reads them. Returns the point count it prints
    and the summary of that run. `what`: the input, for messages."""
    os.mkdir(work)
    if data_dir is not None:
        os.symlink(data_dir, os.path.join(work, "data"))
    what = what or "the data in '%s'" % data_dir
    status = run_icpbench(icp.path, work, options + ["0"])
    row = summarize_run(work, 0.0)
    if status != 0:
        raise UsageError("icpbench cannot use %s%s: %s" % (
            what, " with %s" % " ".join(options) if options else "", row["reason"]))
    for line in _read_lines(os.path.join(work, "stdout.txt")) or []:
        if line.startswith("Number of points:"):
            return int(line.split(":", 1)[1]), row
    raise UsageError("icpbench printed no point count for %s" % what)


# ---------------------------------------------------------------- methods

class MethodSpec:
    """One method to run: its table entry (None where only the code is
    known) and the parameter text handed to icpbench (None if it takes none).
    `shown`: the label when it is not CODE:PARAM (a parameter that differs
    from cloud to cloud but means the same)."""

    def __init__(self, code, param=None, info=None, shown=None):
        self.code, self.param, self.info, self.shown = code, param, info, shown

    @property
    def label(self):
        if self.shown:
            return self.shown
        return self.code if self.param is None else "%s:%s" % (self.code, self.param)

    @property
    def legend(self):
        """The method's name with the code (and parameter) that ran."""
        return "%s (%s)" % (self.info.name, self.label) if self.info else self.label

    @property
    def plane(self):
        return bool(self.info and self.info.plane)

    @property
    def single_thread(self):
        # csdp's BLAS threads only slow it down on small machines.
        return bool(self.info and self.info.family == "sdp")

    def icpbench_args(self, passes):
        return [str(passes), self.code] + ([self.param] if self.param is not None else [])


def huber_width(diagonal):
    return "%.3g" % (DEFAULT_HUBER_FRACTION * diagonal) if diagonal > 0 else "1e-3"


def kernel_scale(code, diagonal):
    """The default scale of a kernel method: the Huber width for the Huber
    kernels, DEFAULT_KERNEL_FRACTION of the diagonal for the others."""
    if code.endswith("huber"):
        return huber_width(diagonal)
    return "%.3g" % (DEFAULT_KERNEL_FRACTION * diagonal) if diagonal > 0 else "5e-3"


def default_param(info, diagonal):
    if info.family == "huber":
        return huber_width(diagonal)
    if info.family == "kernel":
        return kernel_scale(info.code, diagonal)
    return DEFAULT_REWEIGHT_EXPONENT


def parse_method_spec(text, diagonal, icp):
    """CODE or CODE:PARAM; a missing parameter gets the default (p = 1 for the
    reweighted codes, 1 % of the bounding-box diagonal for the Huber width and
    the Huber kernels, 5 % for the other kernels' scale)."""
    code, sep, param = text.partition(":")
    info = icp.method(code)
    if not info.takes_param:
        if sep:
            raise UsageError("method %s takes no parameter ('%s')" % (code, text))
        return MethodSpec(code, None, info)
    if not sep or param == "":
        return MethodSpec(code, default_param(info, diagonal), info)
    try:
        value = float(param)
    except ValueError:
        value = float("nan")
    if not math.isfinite(value) or param != param.strip() or "_" in param:
        raise UsageError("parameter of %s is not a finite number: '%s'" % (code, param))
    if info.family == "huber" and not value > 0:
        raise UsageError("the Huber width of %s must be > 0 ('%s')" % (code, param))
    if info.family == "kernel" and not value > 0:
        raise UsageError("the kernel scale of %s must be > 0 ('%s')" % (code, param))
    return MethodSpec(code, param, info)


def default_methods(icp, points, diagonal, sdp_limits, options):
    """Every method of the program's table with its default parameters; with
    the external solver (`options` without --solver ipm) the SDP methods only
    when the cloud is small enough for csdp. Returns (choices, notes on the
    skipped ones)."""
    ipm = option_value(options, "--solver") == "ipm"
    choices, skipped = [], []
    for m in icp.methods:
        limit = sdp_limits.get(m.code) if m.family == "sdp" and not ipm else None
        if limit is not None and points > limit:
            skipped.append("%s skipped: %d points > %d, too slow for the SDP solver "
                           "(raise --%s-max-points to run it)" % (m.code, points, limit, m.code))
            continue
        choices.append(parse_method_spec(m.code, diagonal, icp))
    return choices, skipped


# ---------------------------------------------------------------- one run

def command_text(argv):
    return " ".join(shlex.quote(a) for a in argv)


def run_icpbench(icpbench, run_dir, args, single_thread=False, timeout=None, on_progress=None):
    """Runs icpbench with `args` in `run_dir` (which holds data/), keeping
    its standard output and error, the command and the exit status there.
    `on_progress(pass, seconds)` is called about twice a second with the
    passes finished so far (counted from the "RMS:" lines as they arrive).
    Returns the exit status, or None when the run timed out."""
    env = dict(os.environ)
    if single_thread:
        env["OMP_NUM_THREADS"] = "1"
    with open(os.path.join(run_dir, "command.txt"), "w") as f:
        f.write(command_text([icpbench] + args) + "\n")
    evaluations = [0]

    def copy_output(pipe):
        with open(os.path.join(run_dir, "stdout.txt"), "wb") as out:
            for line in pipe:
                out.write(line)
                evaluations[0] += line.startswith(b"RMS:")

    start = time.monotonic()
    with open(os.path.join(run_dir, "stderr.txt"), "wb") as err:
        proc = subprocess.Popen([icpbench] + args, cwd=run_dir, stdout=subprocess.PIPE, stderr=err,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        reader = threading.Thread(target=copy_output, args=(proc.stdout,), daemon=True)
        reader.start()
        try:
            while True:
                left = None if timeout is None else start + timeout - time.monotonic()
                try:
                    status = proc.wait(timeout=0.5 if left is None else max(0.0, min(0.5, left)))
                    break
                except subprocess.TimeoutExpired:
                    if left is not None and left <= 0:
                        # The whole session: csdp runs as a child of icpbench.
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.wait()
                        status = None
                        break
                    if on_progress:
                        on_progress(max(0, evaluations[0] - 1), time.monotonic() - start)
        except BaseException:
            # Interrupted: the run's own session does not get the signal.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        finally:
            reader.join()
            proc.stdout.close()
    with open(os.path.join(run_dir, "exit-status.txt"), "w") as f:
        f.write("timeout %s\n" % timeout if status is None else "%d\n" % status)
    return status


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
    row = {"status": "ok", "reason": "", "note": "", "failures": 0}
    status_lines = _read_lines(os.path.join(run_dir, "exit-status.txt"))
    stderr_raw = _read_lines(os.path.join(run_dir, "stderr.txt")) or []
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
            what = "killed by signal %d" % -code if code < 0 else "exit status %d" % code
            # The program's own message, without its usage text.
            message = next((l.strip() for l in stderr_raw if l.strip() and
                            not l.startswith(("usage:", " ", "Reads "))), "")
            row["reason"] = what + (": " + message if message else "")
    failures = sum(1 for l in stderr_raw if l.strip() == "Optimization failed!")
    if failures:
        row["failures"] = failures
        row["note"] = failure_note(failures)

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
        # The scale-free error, in a third column where icpbench writes one.
        if len(pose[0]) >= 3:
            row["initial_scale_free_error"] = pose[0][2]
        if len(pose[-1]) >= 3:
            row["scale_free_error"] = pose[-1][2]
    if times:
        row["total_time_s"] = sum(times)
        row["median_time_s"] = statistics.median(times)
    row.update(read_times(os.path.join(run_dir, "times.txt")))
    return row


# The lines of a --times file: (name in the file, row key).
TIMES = (("wall", "wall_time_s"), ("matching", "matching_time_s"), ("method", "method_time_s"))


def read_times(path):
    """{row key: seconds} of the lines of a --times file ("wall 0.12"); a
    line missing, or not a finite number >= 0, leaves its key out."""
    keys, found = dict(TIMES), {}
    for line in _read_lines(path) or []:
        words = line.split()
        if len(words) == 2 and words[0] in keys:
            try:
                value = float(words[1])
            except ValueError:
                continue
            if math.isfinite(value) and value >= 0:
                found[keys[words[0]]] = value
    return found


def failure_note(failures):
    return "Optimization failed! in %d pass%s" % (failures, "" if failures == 1 else "es")


FAILURE_ANCHOR = "optimization-failed"


def failure_explanation(families):
    """Markdown: what "Optimization failed!" in a table's note means, for
    the method families that printed it."""
    docs = docs_dir()

    def link(name):
        return "[%s](%s)" % (name, os.path.join(docs, name)) if docs else "docs/%s in the sources" % name

    text = ['<a id="%s"></a>' % FAILURE_ANCHOR, "## \"Optimization failed!\"", "",
            "icpbench printed \"Optimization failed!\" on standard error in that many passes: "
            "the method's solver did not report success for that step. The run went on; the "
            "final distances and pose errors in the row show where it ended."]
    by_family = {
        "huber": "Huber methods: liblbfgs ended with an error code even after a retry, "
                 "usually a line search that ran out of precision next to the optimum, not "
                 "a bad step; the step from the last accepted point is taken (%s)." % link("huber.md"),
        "lp": "Linear programs: GLPK ended without an optimal solution, even after a stuck "
              "simplex was solved again by the other one; the reported values are used (%s)."
              % link("lp.md"),
        "sdp": "Semidefinite programs: csdp failed or its answer could not be read; the step "
               "is the identity (%s)." % link("sdp.md"),
        "kernel": "Kernel methods: every pair's weight was zero (Tukey with every residual "
                  "beyond its scale k, or weights that underflow), or the step was not finite; "
                  "icpbench left the cloud where it was for that pass.",
    }
    for family in sorted(set(families)):
        text += ["", "- " + by_family.get(
            family, "%s methods: the step was not finite, so icpbench left the cloud where it "
                    "was for that pass (the README's 'Numerical behaviour worth knowing')."
                    % family.capitalize())]
    return "\n".join(text) + "\n"


# ---------------------------------------------------------------- output

def prepare_out_dir(out, program):
    """Empties an output directory `program` made before; refuses one it did
    not make, so a typo cannot wipe a user's files. Returns True when an
    earlier output was replaced."""
    marker = "." + program
    replaced = False
    if os.path.lexists(out):
        if not os.path.isdir(out):
            raise UsageError("'%s' exists and is not a directory" % out)
        entries = os.listdir(out)
        if entries and marker not in entries:
            raise UsageError("'%s' exists and was not made by %s; choose another --out"
                             % (out, program))
        replaced = bool(entries)
        for e in entries:
            path = os.path.join(out, e)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    os.makedirs(out, exist_ok=True)
    open(os.path.join(out, marker), "w").close()
    return replaced


def fmt(value, digits=6):
    if value is None or value == "":
        return ""
    if isinstance(value, float):
        return "%.*g" % (digits, value)
    return str(value)


SUMMARY_COLUMNS = [
    ("method", "method"), ("name", "name"), ("code", "code"), ("param", "param"),
    ("status", "status"), ("passes", "passes"), ("final_mean", "final mean"),
    ("final_rms", "final RMS"), ("final_max", "final max"),
    ("rotation_error_deg", "rotation error (deg)"), ("translation_error", "translation error"),
    ("scale_free_error", "scale-free error"), ("passes_to_threshold", "passes to RMS < T"), ("total_time_s", "method time (s)"),
    ("median_time_s", "median method time per pass (s)"), ("note", "note"),
]


RESULT_KEYS = ("final_mean", "final_rms", "final_max", "rotation_error_deg", "translation_error",
               "scale_free_error", "passes_to_threshold", "total_time_s", "median_time_s",
               "wall_time_s", "matching_time_s", "method_time_s")


def row_values(choice, row):
    values = dict(row)
    values["method"] = choice.label
    values["name"] = choice.info.name if choice.info else ""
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


def write_csv(path, columns, rows, exact=()):
    """One row per dict; the columns in `exact` keep every digit."""
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow([c[0] for c in columns])
        for r in rows:
            w.writerow([repr(r[c[0]]) if c[0] in exact and isinstance(r.get(c[0]), float)
                        else fmt(r.get(c[0])) for c in columns])


def markdown_cell(text):
    return str(text).replace("|", "\\|")


def write_markdown_table(f, columns, rows, digits=3):
    f.write("| " + " | ".join(c[1] for c in columns) + " |\n")
    f.write("|" + "|".join("---" for _ in columns) + "|\n")
    for r in rows:
        cells = []
        for key, _ in columns:
            v = r.get(key)
            text = fmt(v, digits)
            if key == "passes_to_threshold" and v is None and r.get("status") == "ok":
                text = "not reached"
            text = markdown_cell(text)
            if key == "note" and r.get("failures"):
                # The explanation is at the end of the same file.
                note = failure_note(r["failures"])
                text = text.replace(note, "[%s](#%s)" % (note, FAILURE_ANCHOR))
            cells.append(text)
        f.write("| " + " | ".join(cells) + " |\n")


# ---------------------------------------------------------------- plots

PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
           "#e377c2", "#17becf", "#000000", "#bcbd22", "#00008b", "#b8860b"]
LINE_STYLES_NOTE = "solid: point-to-point\ndashed: point-to-plane"


def gp_string(s):
    """A gnuplot string expression for any text: single-quoted pieces (no
    backquote command substitution, no escapes) joined by line breaks."""
    return '."\\n".'.join("'" + line.replace("'", "''") + "'" for line in s.split("\n"))


def gp_line_style(i, plane):
    """Colour per method, solid for point-to-point, dashed for point-to-plane."""
    return "lc rgb '%s' dt %d pt %d" % (PALETTE[i % len(PALETTE)], 2 if plane else 1, (i % 13) + 1)


def gp_header(made_by):
    return ["# Made by %s; run 'gnuplot plot/plots.gp' in the output directory to redraw." % made_by,
            "set terminal pngcairo size 1200,700 enhanced font 'Sans,11'",
            "set encoding utf8",
            "set grid",
            "set key outside right top noenhanced title %s" % gp_string(LINE_STYLES_NOTE)]


def run_gnuplot(out_dir, script_text, made):
    """Writes plot/plots.gp and runs gnuplot on it in `out_dir`. Returns an
    error message, or None on success."""
    os.makedirs(os.path.join(out_dir, "plot"), exist_ok=True)
    with open(os.path.join(out_dir, "plot", "plots.gp"), "w") as f:
        f.write(script_text)
    exe = shutil.which("gnuplot")
    if not exe:
        return ("gnuplot not found (Debian package gnuplot-nox): %s not made; the tables are "
                "written and plot/plots.gp can be run later" % made)
    proc = subprocess.run([exe, os.path.join("plot", "plots.gp")], cwd=out_dir,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0:
        return "gnuplot failed (exit status %d): %s" % (proc.returncode, proc.stderr.strip())
    return None


# ---------------------------------------------------------------- messages

class Reporter:
    """Messages on standard error. On a terminal a status line can be shown
    and overwritten in place; elsewhere only whole lines are written."""

    def __init__(self, program, stream=None):
        self.program, self.stream = program, stream or sys.stderr
        self.tty = self.stream.isatty()
        self.dirty = False

    def line(self, text):
        self.stream.write(("\r\033[K" if self.dirty else "") + "%s: %s\n" % (self.program, text))
        self.stream.flush()
        self.dirty = False

    def status(self, text):
        if self.tty:
            self.stream.write("\r\033[K%s: %s" % (self.program, text))
            self.stream.flush()
            self.dirty = True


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


# ---------------------------------------------------------------- command lines

def add_shared_arguments(parser, group, program, out, what):
    """The options icpbench-compare and icpbench-sweep share; `group` takes
    those about running."""
    parser.add_argument("--version", action="store_true", help="print '%s VERSION' and stop"
                        % program)
    parser.add_argument("--out", metavar="DIR", default=out,
                        help="output directory (default: %s); an existing one is replaced only "
                             "if %s made it" % (out, program))
    parser.add_argument("--threshold", metavar="F", type=float, default=DEFAULT_THRESHOLD_FRACTION,
                        help="RMS threshold T as a fraction of the bounding-box diagonal "
                             "(default: %g)" % DEFAULT_THRESHOLD_FRACTION)
    parser.add_argument("--no-plots", action="store_true", help="write the tables only")
    for code in ("p1", "pi"):
        group.add_argument("--%s-max-points" % code, metavar="N", type=int,
                           default=DEFAULT_SDP_LIMITS[code],
                           help="largest cloud for which the default methods include %s with the "
                                "external solver (default: %d)" % (code, DEFAULT_SDP_LIMITS[code]))
    group.add_argument("--timeout", metavar="SECONDS", type=float,
                       help="stop a run after this many seconds and report it as failed")
    group.add_argument("--icpbench", metavar="PATH",
                       help="the icpbench program (default: next to this script, else the build "
                            "tree, else PATH)")
    group.add_argument("--list", action="store_true", help=what)


def parse_arguments(parser, argv, program):
    """Parses `argv` up to a '--' (the rest: options for icpbench) and checks
    what both tools share; --version prints and exits."""
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    if "--version" in argv:
        print("%s %s" % (program, version()))
        sys.exit(0)
    args = parser.parse_args(argv)
    args.icpbench_options = extra
    if not is_pass_count(args.passes) and is_pass_count(args.data_dir):
        parser.error("PASSES comes first now, as for both tools and icpbench itself: "
                     "%s [options] %s %s ..." % (program, args.data_dir, args.passes))
    args.passes_value = int(args.passes) if is_pass_count(args.passes) else -1
    if not 0 <= args.passes_value <= 4294967295:
        parser.error("PASSES must be a whole number from 0 to 4294967295, not '%s'" % args.passes)
    if not (math.isfinite(args.threshold) and args.threshold > 0):
        parser.error("--threshold must be a finite number > 0")
    if args.timeout is not None and not args.timeout > 0:
        parser.error("--timeout must be > 0")
    return args


def is_pass_count(text):
    return text is not None and text.isdigit()
