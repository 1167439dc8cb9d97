"""Shared fixtures of the script tests: paths, temporary directories, a fake
icpbench that records its arguments and can fail or hang on demand."""

import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("ICPBENCH_BIN_DIR", "")
EXAMPLES = os.environ.get("ICPBENCH_EXAMPLES", "")
BUNNY = os.path.join(EXAMPLES, "bunny", "data")
DRAGON = os.path.join(EXAMPLES, "dragon", "data")
ICPBENCH = os.path.join(BIN_DIR, "icpbench")
# The Python module of the build under test, for the tools imported in-process.
if BIN_DIR:
    sys.path.insert(0, os.path.join(BIN_DIR, "python"))

# Wraps the real icpbench: adds $FAKE_HELP to its --help (without --solver
# for $FAKE_HIDE_SOLVER: a build without the built-in solver; without the
# option named in $FAKE_HIDE_OPTION: a build that does not offer it), prints the file
# $FAKE_METHODS for --list-methods, writes env.txt and args.txt in the run
# directory, drops "--fake-option X" and the options named in $FAKE_STRIP with
# their values (options the real program does not offer yet), fails for the
# code in $FAKE_FAIL, hangs for the code in $FAKE_HANG (after writing its
# process id, which leads its process group, to hang.pid), reports a solver
# failure after the run for the code in $FAKE_OPTFAIL, and with $FAKE_SLOW
# waits that many seconds after each "RMS:" line. With $FAKE_PAIRS it offers
# --model, --init and --truth, which the real program may not have yet: the
# model file (x y z nx ny nz lines) becomes data/points.xyz, the --init matrix
# (12 or 16 numbers, a rotation about an axis off z) data/transform.txt, in a
# data/ of the run's own when data is a link; --truth is only recorded, and
# the pose file gets a third column, twice the second.
FAKE = r"""#!/bin/bash
case "$1" in
  --help)
    [ -z "$FAKE_PAIRS" ] || printf '%s\n' '  --model FILE  the model' '  --init FILE  the start' \
      '  --truth FILE  the true motion'

    if [ -n "$FAKE_HIDE_SOLVER" ]; then
      "$REAL_ICPBENCH" --help | sed -e 's/ \[--solver [^]]*\]//' -e '/^ *--solver/d'
    else
      "$REAL_ICPBENCH" --help | { if [ -n "$FAKE_HIDE_OPTION" ]; then grep -v -- "^ *$FAKE_HIDE_OPTION "; else cat; fi; }
    fi
    [ -z "$FAKE_HELP" ] || printf '%s\n' "$FAKE_HELP"; exit 0 ;;
  --list-methods) [ -z "$FAKE_METHODS" ] || { cat "$FAKE_METHODS"; exit 0; } ;&
  --version) exec "$REAL_ICPBENCH" "$@" ;;
esac
printf 'OMP_NUM_THREADS=%s\n' "${OMP_NUM_THREADS-unset}" > env.txt
printf '%s\n' "$@" > args.txt
args=() model= init= pose=
while [ $# -gt 0 ]; do
  if [ -n "$FAKE_PAIRS" ]; then
    case "$1" in
      --model) model=$2; shift 2; continue ;;
      --init) init=$2; shift 2; continue ;;
      --truth) shift 2; continue ;;
    esac
  fi
  [ "$1" = --pose ] && pose=$2
  case " --fake-option $FAKE_STRIP " in *" $1 "*) shift 2; continue ;; esac
  args+=("$1"); shift
done
if [ -n "$model$init" ] && [ -L data ]; then
  # A directory of its own in place of the link: never write into the inputs.
  old=$(readlink -f data) && rm data && mkdir data || exit 1
  for f in points.xyz transform.txt; do [ ! -f "$old/$f" ] || cp "$old/$f" data/; done
fi
if [ -n "$model" ]; then mkdir -p data && cp "$model" data/points.xyz || exit 1; fi
if [ -n "$init" ]; then
  # The 3x4 part as z-x-z angles and a translation (sin a1 well away from 0).
  mkdir -p data && python3 -c '
import math, sys
v = [float(w) for w in open(sys.argv[1]).read().split()]
R, t = [v[0:3], v[4:7], v[8:11]], [v[3], v[7], v[11]]
a1 = math.atan2(math.hypot(R[0][2], R[1][2]), R[2][2])
a0 = math.atan2(R[0][2], -R[1][2])
a2 = math.atan2(R[2][0], R[2][1])
print(" ".join(repr(x) for x in [a0, a1, a2] + t))' "$init" > data/transform.txt || exit 1
fi
for a in "${args[@]}"; do
  if [ -n "$FAKE_FAIL" ] && [ "$a" = "$FAKE_FAIL" ]; then
    echo "Method $a is not available in this build." >&2; exit 3
  fi
  if [ -n "$FAKE_HANG" ] && [ "$a" = "$FAKE_HANG" ]; then echo $$ > hang.pid; sleep 60; fi
done
if [ -n "$FAKE_SLOW" ]; then
  "$REAL_ICPBENCH" "${args[@]}" | while IFS= read -r l; do
    printf '%s\n' "$l"; case "$l" in RMS:*) sleep "$FAKE_SLOW" ;; esac
  done
  status=${PIPESTATUS[0]}
else
  "$REAL_ICPBENCH" "${args[@]}"
  status=$?
fi
for a in "${args[@]}"; do
  [ -n "$FAKE_OPTFAIL" ] && [ "$a" = "$FAKE_OPTFAIL" ] && printf 'Optimization failed!\n' >&2
done
if [ -n "$FAKE_PAIRS" ] && [ -n "$pose" ] && [ -f "$pose" ]; then
  awk '{ printf "%s %s %.17g\n", $1, $2, 2 * $2 }' "$pose" > "$pose.3" && mv "$pose.3" "$pose"
fi
exit $status
"""


def group_members(pgid):
    """The live (not zombie) processes of process group `pgid`, from /proc."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join("/proc", entry, "stat")) as f:
                stat = f.read()
        except OSError:  # ended meanwhile
            continue
        # After the command's closing parenthesis: state, ppid, pgrp, ...
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def wait_for(condition, bound):
    """Polls `condition` until it holds or `bound` seconds have passed;
    returns its last value. The bound is generous: only a fault reaches it."""
    end = time.monotonic() + bound
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def require_build(test):
    if not (BIN_DIR and os.access(ICPBENCH, os.X_OK) and os.path.isdir(BUNNY)):
        raise unittest.SkipTest("ICPBENCH_BIN_DIR and ICPBENCH_EXAMPLES must name the build "
                                "directory and examples/")


class ToolTest(unittest.TestCase):
    def setUp(self):
        require_build(self)
        self.tmp = tempfile.mkdtemp(prefix="icpbench-tools-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tool(self, tool, args, env=None, cwd=None, tool_path=None, clear_env=False):
        full_env = {} if clear_env else dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, tool_path or os.path.join(BIN_DIR, tool)] + args,
                              cwd=cwd or self.tmp, env=full_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=600)
        return proc

    def fake_icpbench(self):
        path = os.path.join(self.tmp, "fake-icpbench")
        with open(path, "w") as f:
            f.write(FAKE)
        os.chmod(path, 0o755)
        return path


def method_table():
    """The real program's method table: [(code, name, residual, family, param)]."""
    out = subprocess.run([ICPBENCH, "--list-methods"], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()]


def icpbench_version():
    out = subprocess.run([ICPBENCH, "--version"], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    return out.split()[1]


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_numbers(path):
    with open(path) as f:
        return [[float(v) for v in line.split()] for line in f if line.strip()]


def diagonal(points_file):
    """Bounding-box diagonal of the points, computed here independently."""
    rows = read_numbers_flat(points_file)
    pts = [rows[i:i + 3] for i in range(0, len(rows) - 5, 6)]
    return math.sqrt(sum((max(p[k] for p in pts) - min(p[k] for p in pts)) ** 2 for k in range(3)))


def read_numbers_flat(path):
    with open(path) as f:
        return [float(v) for v in f.read().split()]
