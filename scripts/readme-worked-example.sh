#!/usr/bin/env bash
# Remakes the README's worked example ("A worked example: a mesh, a scan in
# its own frame, a guess and the truth") in a scratch directory: the bunny
# mesh sampled over its surface as the model, a depth image of it in its
# sensor's frame as the moving cloud, the odometry-like guess, the truth from
# the scan's pose; then pl2 and the variants the text quotes (pl1 with the
# built-in solver, p2, and pl2 on the mesh's vertices alone). Prints what
# each run says and the first and last lines of its pose file.
# Needs build/icpbench, build/icpbench-prepare and build/icpbench-scan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build
mesh=$root/examples/benchmark/meshes/bunny.ply
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$bin/icpbench-prepare" --surface 50000 --even "$mesh" model >/dev/null 2>&1
"$bin/icpbench-prepare" "$mesh" vertices >/dev/null 2>&1
"$bin/icpbench-scan" --camera 320x240 --views 2 --normals exact --frame sensor "$mesh" own >/dev/null 2>&1
cat > guess.txt <<'GUESS'
-0.948404639 0.091336925 0.303621816 -4.909614500
-0.317062519 -0.273209094 -0.908200501 18.917696948
0.000000000 -0.957608666 0.288072288 -4.398804443
GUESS
run() {
  local label=$1 model=$2
  shift 2
  echo "== $label"
  "$bin/icpbench" --model "$model/points.xyz" --moving own/scan-00.xyz --init guess.txt \
    --truth own/scan-00.pose.txt --pose pose.txt --motion motion.txt \
    --stop-rotation 0.001 --stop-translation 0.0001 "$@" 2>&1 >/dev/null |
    grep -v '^Optimization failed!$' || true
  sed -n '1p;$p' pose.txt
  echo "passes: $(($(wc -l < pose.txt) - 1))"
}
run "pl2" model 100 pl2
run "pl1, built-in solver" model --solver ipm 100 pl1
run "p2" model 100 p2
run "pl2, the mesh's vertices as the model" vertices 100 pl2
