#!/usr/bin/env bash
# Runs icpbench on a large generated cloud (default 2,000,000 points on a
# unit sphere; never committed) and reports the peak memory (maximum
# resident set size from /usr/bin/time -v) beside the size of the data.
# Usage: scripts/bigcloud.sh [POINTS] [METHOD ARGS...]   (default: 1 pass of p2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
points=${1:-2000000}
shift || true
[ $# -gt 0 ] || set -- 1 p2
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')"; exit 1; }
[ -x build/icpbench ] || { echo "build first (scripts/setup.sh)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/data
awk -v n="$points" 'BEGIN {
  srand(1)
  for (i = 0; i < n; i++) {
    z = 2 * rand() - 1; a = 6.283185307179586 * rand(); r = sqrt(1 - z * z)
    x = r * cos(a); y = r * sin(a)
    printf "%.9g %.9g %.9g %.9g %.9g %.9g\n", x, y, z, x, y, z
  }
}' > "$tmp"/data/points.xyz
echo "0.1 0.05 -0.1 0.02 -0.01 0.03" > "$tmp"/data/transform.txt

(cd "$tmp" && /usr/bin/time -v "$root"/build/icpbench "$@" > out.txt 2> time.txt) || {
  cat "$tmp"/time.txt; exit 1; }
grep -E '^(Number|RMS|Time)' "$tmp"/out.txt
if grep -Eqi 'nan|inf' "$tmp"/out.txt; then echo "non-finite output"; exit 1; fi
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp"/time.txt)
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$tmp"/time.txt)
text_bytes=$(stat -c %s "$tmp"/data/points.xyz)
echo "points: $points; method: $*"
echo "points.xyz: $((text_bytes / 1048576)) MiB of text; as doubles (6 per point): $((points * 48 / 1048576)) MiB"
echo "peak resident memory: $((peak_kb / 1024)) MiB ($(awk -v p="$peak_kb" -v n="$points" 'BEGIN {printf "%.0f", p * 1024 / n}') bytes per point); wall time $wall"
