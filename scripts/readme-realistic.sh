#!/usr/bin/env bash
# Remakes the README's run in "Realistic experiments": icpbench-compare on the
# bundled dragon, 30 passes, every method with its default parameter,
# the moving cloud cut to 70 % overlap with 20 % outliers and Gaussian noise
# of 0.1 % of the bounding-box diagonal (0.264476), the linear programs by
# the dual simplex. Draws the rotation error against the pass into docs/ and
# prints the summary table.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/compare-dragon-realistic
status=0
OMP_NUM_THREADS=1 build/icpbench-compare --out "$out" --p1-max-points 6000 examples/dragon/data 30 "$@" -- \
    --overlap 0.7 --outliers 0.2 --noise 0.000264476 --simplex dual || status=$?

# One curve per run, in the program's method order; plane methods dashed.
plots=()
while IFS=$'\t' read -r code _ residual _ _; do
  for run in "$out"/runs/"$code" "$out"/runs/"$code"_*; do
    [ -f "$run/pose.txt" ] || continue
    dash=1; [ "$residual" = plane ] && dash=2
    plots+=("'$run/pose.txt' using 0:1 with linespoints dt $dash pt $(( ${#plots[@]} + 1 )) ps 0.7 lw 2 title '$(basename "$run")'")
  done
done < <(build/icpbench --list-methods)
gnuplot <<GP
set terminal pngcairo size 1100,650 enhanced font 'Sans,11'
set output 'docs/realistic-rotation.png'
set grid
set key outside right top noenhanced
set logscale y
set format y '10^{%L}'
set xlabel 'pass'
set ylabel 'rotation error (degrees)'
set title 'Dragon, 70 % overlap, 20 % outliers, noise 0.1 % of the diagonal' noenhanced
plot $(IFS=,; echo "${plots[*]}")
GP
sed -n '/^| method/,$p' "$out/summary.md"
exit "$status"
