#!/usr/bin/env bash
# Remakes the README's "Comparing methods" example: icpbench-compare on the
# bundled dragon, 30 passes, default methods (or those given as arguments).
# Copies the plots to docs/ and prints the summary table for the README.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/compare-dragon
status=0
build/icpbench-compare --out "$out" 30 examples/dragon/data "$@" || status=$?
cp "$out/convergence.png" docs/convergence.png
cp "$out/time.png" docs/time.png
sed -n '/^| method/,$p' "$out/summary.md"
exit "$status"
