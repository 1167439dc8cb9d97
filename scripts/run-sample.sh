#!/usr/bin/env bash
# Set up, build, then register the bundled dragon scan: 30 passes of pl2, in a
# scratch copy of examples/dragon (a run writes result.txt where it runs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/icpbench-sample.XXXXXX")
cp -r examples/dragon/. "$work"
echo "Running in $work" >&2
cd "$work"
export OMP_NUM_THREADS=1  # csdp (p1, pi) is fastest single-threaded here
exec "$root/build/icpbench" 30 pl2
