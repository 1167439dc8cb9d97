#!/usr/bin/env bash
# Remakes the README's study on the bundled scan-pair benchmark: the scans
# made anew from the meshes (into build/benchmark/, never into the source
# tree), then icpbench-sweep --problems per mesh, 30 passes, two jobs at a
# time, the pairs farther than 5 % of the mesh's bounding-box diagonal
# rejected (--max-distance, the peers' maximum correspondence distance too):
#   estimated/  the scans' normals estimated from their noisy points (the
#               benchmark's default): a chosen set of icpbench's methods (the
#               exact ones with the built-in solver) and the Open3D rows;
#   exact/      the same scans with the exact normals of the triangles hit
#               (the named variant): the methods that read normals.
# Copies the summaries, the plots and the gzipped sweep.csv files to
# docs/benchmark-study/ and prints the README's tables
# (tools/benchmark-tables.py, which also remakes them from the gzipped
# sweep.csv files alone). Takes about an hour on two shared cores.
# Needs build/icpbench, build/icpbench-scan, the tools and the Python module
# of this checkout's build (cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/benchmark-study
docs=docs/benchmark-study
# Least squares point-to-point and point-to-plane, the exact L1
# point-to-plane step, a kernel (Huber, at its default scale), generalized
# and symmetric ICP, and Open3D's point-to-plane and generalized ICP: one row
# per idea, so that the study runs in about an hour on two shared cores
# (each peer run starts Python and loads Open3D, some 1 to 3 s).
methods=p2,pl2,pl1,plhuber,plgicp,plsym
peers=pl2,gicp
# The variant with exact normals: icpbench's rows that read normals.
normal_methods=pl2,pl1,plhuber,plsym
normal_peers=
status=0
for normals in estimated exact; do
  ICPBENCH_SCAN=build/icpbench-scan examples/benchmark/make-scans.sh "build/benchmark-$normals" "$normals"
done
cmp -s build/benchmark-estimated/problems.txt examples/benchmark/problems.txt || {
  echo "benchmark-study.sh: the scanner no longer remakes examples/benchmark/problems.txt" >&2
  exit 1
}
# The meshes' bounding-box diagonals (see make-scans.sh): one distance per mesh.
for normals in estimated exact; do
  scans=build/benchmark-$normals
  if [ "$normals" = estimated ]; then m=$methods; p=$peers; else m=$normal_methods; p=$normal_peers; fi
  for mesh in "dragon 0.265" "bunny 15.76"; do
    read -r name diagonal <<< "$mesh"
    { head -n 1 "$scans/problems.txt"; grep "^$name-" "$scans/problems.txt"; } > "$scans/problems-$name.txt"
    distance=$(python3 -c "import sys; print('%.3g' % (0.05 * float(sys.argv[1])))" "$diagonal")
    nice build/icpbench-sweep --out "$out/$normals/$name" --problems "$scans/problems-$name.txt" \
      --methods "$m" ${p:+--peer "$p"} --jobs 2 30 -- --max-distance "$distance" || status=$?
  done
done
# The committed results are replaced only by a complete new set.
for normals in estimated exact; do
  for name in dragon bunny; do
    [ -s "$out/$normals/$name/sweep.csv" ] || {
      echo "benchmark-study.sh: no $out/$normals/$name/sweep.csv; $docs left as it was" >&2
      exit 1
    }
  done
done
rm -rf "$docs"
for normals in estimated exact; do
  mkdir -p "$docs/$normals"
  for name in dragon bunny; do
    for f in summary.md basins.csv paired.csv success.png success-rotation.png; do
      [ -e "$out/$normals/$name/$f" ] && cp "$out/$normals/$name/$f" "$docs/$normals/$name-$f"
    done
    gzip -9 -n -c "$out/$normals/$name/sweep.csv" > "$docs/$normals/$name-sweep.csv.gz"
  done
done
echo "## Estimated normals"
python3 tools/benchmark-tables.py "$out"/estimated/dragon/sweep.csv "$out"/estimated/bunny/sweep.csv
echo
echo "## Exact normals"
python3 tools/benchmark-tables.py "$out"/exact/dragon/sweep.csv "$out"/exact/bunny/sweep.csv
echo
python3 tools/benchmark-tables.py --normals "$out"/estimated/dragon/sweep.csv,"$out"/estimated/bunny/sweep.csv \
  "$out"/exact/dragon/sweep.csv,"$out"/exact/bunny/sweep.csv
exit "$status"
