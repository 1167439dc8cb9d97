#!/usr/bin/env bash
# Remakes the README's study on the bundled scan-pair benchmark: the scans
# made anew from the meshes (into build/benchmark/, never into the source
# tree), then icpbench-sweep --problems with every icpbench method (the exact
# ones with the built-in solver) and every Open3D peer row, 30 passes, two
# jobs at a time: once with every pair, once per mesh with the pairs farther
# than 5 % of the mesh's bounding-box diagonal rejected (--max-distance, the
# peers' maximum correspondence distance too). Takes some 15 to 25 minutes
# on two cores. Copies the summaries, the plots and the gzipped sweep.csv
# files to docs/benchmark-study/ and prints the README's tables
# (tools/benchmark-tables.py, which also remakes them from the gzipped
# sweep.csv files alone).
# Needs build/icpbench, build/icpbench-scan and the tools of this checkout's
# build (cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
scans=build/benchmark
out=build/benchmark-study
rejected=build/benchmark-study-rejection
docs=docs/benchmark-study
peers=p2,pl2,plhuber,plcauchy,plgm,pltukey,gicp
status=0
ICPBENCH_SCAN=build/icpbench-scan examples/benchmark/make-scans.sh "$scans"
nice build/icpbench-sweep --out "$out" --problems "$scans/problems.txt" --peer "$peers" \
  --jobs 2 30 || status=$?
# The meshes' bounding-box diagonals (see make-scans.sh): one distance per mesh.
for mesh in "dragon 0.265" "bunny 15.76"; do
  read -r name diagonal <<< "$mesh"
  { head -n 1 "$scans/problems.txt"; grep "^$name-" "$scans/problems.txt"; } > "$scans/problems-$name.txt"
  distance=$(python3 -c "import sys; print('%.3g' % (0.05 * float(sys.argv[1])))" "$diagonal")
  nice build/icpbench-sweep --out "$rejected/$name" --problems "$scans/problems-$name.txt" \
    --peer "$peers" --jobs 2 30 -- --max-distance "$distance" || status=$?
done
mkdir -p "$docs/rejection"
cp "$out"/summary.md "$out"/summary.csv "$out"/success*.png "$out"/cdf-*.png "$docs/"
gzip -9 -n -c "$out/sweep.csv" > "$docs/sweep.csv.gz"
for name in dragon bunny; do
  for f in summary.md success.png success-rotation.png; do
    cp "$rejected/$name/$f" "$docs/rejection/$name-$f"
  done
  gzip -9 -n -c "$rejected/$name/sweep.csv" > "$docs/rejection/$name-sweep.csv.gz"
done
echo "## Every pair"
python3 tools/benchmark-tables.py "$out/sweep.csv"
echo
echo "## Pairs beyond 5 % of the diagonal rejected"
python3 tools/benchmark-tables.py "$rejected"/dragon/sweep.csv "$rejected"/bunny/sweep.csv
exit "$status"
