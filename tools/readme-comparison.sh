#!/usr/bin/env bash
# Remakes the README's "Comparing methods" examples: icpbench-compare on the
# bundled dragon, 30 passes, default methods (or those given as arguments);
# with "23k" first, on the 23k dragon with the built-in solver (--solver ipm;
# needs the benchmarks' unpacked data, build/bench/data). Copies the plots
# to docs/ and prints the summary table for the README.
set -euo pipefail
cd "$(dirname "$0")/.."
data=examples/dragon/data out=build/compare-dragon suffix= options=()
if [ "${1:-}" = 23k ]; then
  shift
  data=build/bench/data/dragon-23k/data out=build/compare-dragon23k suffix=-23k
  options=(-- --solver ipm)
fi
status=0
build/icpbench-compare --out "$out" 30 "$data" "$@" "${options[@]}" || status=$?
cp "$out/convergence.png" "docs/convergence$suffix.png"
cp "$out/time.png" "docs/time$suffix.png"
sed -n '/^| method/,$p' "$out/summary.md"
exit "$status"
