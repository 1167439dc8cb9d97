#!/usr/bin/env bash
# make-scans.sh [OUT_DIR [NORMALS]]: remakes the bundled benchmark from the
# meshes: the dragon and the bunny, each scanned from 8 views by the spinning
# lidar and by the depth camera, into OUT_DIR/scans/MESH-SENSOR/, and
# OUT_DIR/problems.txt, the problems of all four (paths relative to it).
# Every pair is misplaced by 10, 30, 60 and 90 degrees, each with a shift of
# 5 % and of 25 % of the diagonal: near enough for every method at first,
# beyond a local method's reach at last. The scans' normals are estimated
# from their own noisy points, as a real scan's are (NORMALS "exact": the
# normals of the triangles hit, a named variant; the problems are the same).
# OUT_DIR defaults to this directory, whose problems.txt is the committed
# one: the same scanner remakes it byte for byte. The scanner is
# $ICPBENCH_SCAN, else build/icpbench-scan of this checkout, else
# icpbench-scan on the PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
normals=${2:-estimated}
scan=${ICPBENCH_SCAN:-}
if [ -z "$scan" ]; then
  scan=$here/../../build/icpbench-scan
  [ -x "$scan" ] || scan=$(command -v icpbench-scan) || { echo "make-scans.sh: no icpbench-scan" >&2; exit 1; }
fi
mkdir -p "$out/scans"

# Noise in each mesh's units (bounding-box diagonals: dragon 0.265, bunny
# 15.76), the same relative to its size: the lidar's sd 0.11 % of the
# diagonal plus a part growing with the range squared, the camera's
# smaller near and growing faster; sensors one diagonal from the centre.
#        name          mesh   sensor options                                    sigma            seed
runs=(
  "dragon-lidar  dragon --lidar 48x1440 --vfov -30:30 --max-incidence 80 --spurious 0.01 --spurious-kind uniform|0.0003:0.003|1"
  "dragon-camera dragon --camera 160x120 --fov 60 --max-incidence 75 --spurious 0.5 --spurious-kind mixed|0.0001:0.004|2"
  "bunny-lidar   bunny  --lidar 48x1440 --vfov -30:30 --max-incidence 80 --spurious 0.01 --spurious-kind uniform|0.018:0.00005|3"
  "bunny-camera  bunny  --camera 160x120 --fov 60 --max-incidence 75 --spurious 0.5 --spurious-kind mixed|0.006:0.000067|4"
)
parts=()
for run in "${runs[@]}"; do
  IFS='|' read -r spec sigma seed <<< "$run"
  read -r name mesh options <<< "$spec"
  # shellcheck disable=SC2086  # the options are words
  "$scan" $options --sigma "$sigma" --views 8 --up y --seed "$seed" \
    --pairs-per-band 3 --rotations 10,30,60,90 --translations 0.05,0.25 --draws 1 \
    --normals "$normals" \
    --id-prefix "$name-" --problems "$out/scans/$name.problems.txt" \
    "$here/meshes/$mesh.ply" "$out/scans/$name"
  parts+=("$out/scans/$name.problems.txt")
done
# One file for all four: the header once, paths made relative to OUT_DIR.
{
  head -n 1 "${parts[0]}"
  for p in "${parts[@]}"; do
    tail -n +2 "$p" | awk '{ $2 = "scans/" $2; $3 = "scans/" $3; print }'
  done
} > "$out/problems.txt.new"
mv "$out/problems.txt.new" "$out/problems.txt"
echo "make-scans.sh: wrote $out/problems.txt ($(($(wc -l < "$out/problems.txt") - 1)) problems)" >&2
