#!/usr/bin/env bash
# Per-step time of p1 / pi on subsets of a cloud: for each size N, the cloud
# thinned to N points (every k-th record) is registered for PASSES passes in a
# scratch directory; prints the mean "Time:" per pass, the mean CPU seconds per
# pass (program and csdp together) and the last RMS.
#
#   bench/sdp_timings.sh POINTS TRANSFORM METHOD PASSES N...
#   e.g. bench/sdp_timings.sh examples/dragon/data/points.xyz \
#          examples/dragon/data/transform.txt pi 3 1000 5000
set -euo pipefail
if [ $# -lt 5 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/icpbench"
points="$(realpath "$1")" transform="$(realpath "$2")" method="$3" passes="$4"
shift 4
export OMP_NUM_THREADS=1  # csdp's BLAS: one thread is fastest on a small machine
total=$(awk 'NF >= 6' "$points" | wc -l)
printf 'method\tN\tTime/pass\tCPU/pass\tlast RMS\n'
for n in "$@"; do
  dir="$(mktemp -d)"
  mkdir "$dir/data"
  awk -v k=$((total / n)) -v n="$n" 'NF >= 6 && (c++ % k) == 0 && m < n { print; m++ }' \
    "$points" > "$dir/data/points.xyz"
  cp "$transform" "$dir/data/transform.txt"
  start=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
  (cd "$dir" && "$exe" "$passes" "$method" > out.txt)
  end=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
  got=$(sed -n 's/^Number of points://p' "$dir/out.txt")
  awk -v m="$method" -v n="$got" -v p="$passes" -v cpu=$(( end - start )) -v hz="$(getconf CLK_TCK)" '
    /^Time:/ { t += substr($0, 6) }
    /^RMS:/ { r = substr($0, 5) }
    END { printf "%s\t%d\t%.3g s\t%.3g s\t%s\n", m, n, t / p, cpu / hz / p, r }' "$dir/out.txt"
  rm -rf "$dir"
done
