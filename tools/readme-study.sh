#!/usr/bin/env bash
# Remakes the README's study: icpbench-sweep on the bundled dragon, every
# method, five starting angles with 20 random starts each, with and without
# 20 % outliers, 30 passes, one run at a time. Takes about half an hour on
# one core. Copies the summary, the plots and the gzipped sweep.csv to
# docs/study/ and prints the success tables for the README.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/study-dragon
status=0
build/icpbench-sweep --out "$out" --angles 5,15,30,60,90 --starts 20 --outliers 0,0.2 --jobs 1 \
  30 examples/dragon/data || status=$?
mkdir -p docs/study
cp "$out"/summary.md "$out"/summary.csv "$out"/success-*.png "$out"/cdf-*.png docs/study/
gzip -9 -n -c "$out/sweep.csv" > docs/study/sweep.csv.gz
awk '/^## /{print; next} /^\| method \| [0-9]/{table=1} table&&/^\|/{print} table&&!/^\|/{table=0; print ""}' \
  "$out/summary.md"
exit "$status"
