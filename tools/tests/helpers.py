"""Shared fixtures of the script tests: paths, temporary directories, a fake
icpbench that records its arguments and can fail or hang on demand."""

import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN_DIR = os.environ.get("ICPBENCH_BIN_DIR", "")
EXAMPLES = os.environ.get("ICPBENCH_EXAMPLES", "")
BUNNY = os.path.join(EXAMPLES, "bunny", "data")
DRAGON = os.path.join(EXAMPLES, "dragon", "data")
ICPBENCH = os.path.join(BIN_DIR, "icpbench")

# Wraps the real icpbench: writes env.txt and args.txt in the run directory,
# drops "--fake-option X", fails for the code in $FAKE_FAIL and hangs for the
# code in $FAKE_HANG.
FAKE = r"""#!/bin/bash
printf 'OMP_NUM_THREADS=%s\n' "${OMP_NUM_THREADS-unset}" > env.txt
printf '%s\n' "$@" > args.txt
args=()
while [ $# -gt 0 ]; do
  case "$1" in --fake-option) shift 2 ;; *) args+=("$1"); shift ;; esac
done
for a in "${args[@]}"; do
  if [ -n "$FAKE_FAIL" ] && [ "$a" = "$FAKE_FAIL" ]; then
    echo "Method $a is not available in this build." >&2; exit 3
  fi
  if [ -n "$FAKE_HANG" ] && [ "$a" = "$FAKE_HANG" ]; then sleep 60; fi
done
exec "$REAL_ICPBENCH" "${args[@]}"
"""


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

    def run_tool(self, tool, args, env=None, cwd=None, tool_path=None):
        full_env = dict(os.environ)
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
