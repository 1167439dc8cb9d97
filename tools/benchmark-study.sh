#!/usr/bin/env bash
# Remakes the README's study on the bundled scan-pair benchmark: the scans
# made anew from the meshes (into build/benchmark/, never into the source
# tree), then icpbench-sweep --problems with every icpbench method (the exact
# ones with the built-in solver) and every Open3D peer row, 30 passes, two
# jobs at a time. Takes some 5 to 8 minutes on two cores. Copies the
# summary, the plots and the gzipped sweep.csv to docs/benchmark-study/ and
# prints the README's tables (tools/benchmark-tables.py, which also remakes
# them from docs/benchmark-study/sweep.csv.gz alone).
# Needs build/icpbench, build/icpbench-scan and the tools of this checkout's
# build (cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
scans=build/benchmark
out=build/benchmark-study
peers=p2,pl2,plhuber,plcauchy,plgm,pltukey,gicp
status=0
ICPBENCH_SCAN=build/icpbench-scan examples/benchmark/make-scans.sh "$scans"
nice build/icpbench-sweep --out "$out" --problems "$scans/problems.txt" --peer "$peers" \
  --jobs 2 30 || status=$?
mkdir -p docs/benchmark-study
cp "$out"/summary.md "$out"/summary.csv "$out"/success*.png "$out"/cdf-*.png docs/benchmark-study/
gzip -9 -n -c "$out/sweep.csv" > docs/benchmark-study/sweep.csv.gz
python3 tools/benchmark-tables.py "$out/sweep.csv"
exit "$status"
