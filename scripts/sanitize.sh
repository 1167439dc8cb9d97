#!/usr/bin/env bash
# Memory and undefined-behaviour checks, run by scripts/run-tests.sh:
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan
#     runs the whole test suite (but the slow runs of the program, see
#     SLOW_TESTS) and one pass of every method on the bunny;
#  2. valgrind runs a short experiment of each solver family with the
#     normal Release build in build/ (which scripts/setup.sh made).
# Any sanitizer report or valgrind error fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export OMP_NUM_THREADS=1
# Any report ends the program with a failing status (UBSan too: the build
# uses -fno-sanitize-recover=all).
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICPBENCH_SANITIZE=ON \
      -DICPBENCH_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j"$(nproc)"

# The two 20-pass csdp runs on the bunny take five minutes even unsanitized,
# nearly all in csdp itself; the sdp tests with small problems, fake solvers
# and interrupts still run, and so does one pass of p1 and pi below. The
# dragon pl1 run spends four minutes inside GLPK's cycling simplex; the
# iteration limit and restart are covered by the small lp tests. The
# real-sshd test checks the sweep's ssh plumbing, which no sanitizer sees.
SLOW_TESTS='SdpProgramTest\.Bunny|LpEndToEnd\.DragonPlOne|tools\.ssh'
echo "== sanitizer build: test suite (excluding: $SLOW_TESTS)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -E "$SLOW_TESTS"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work=$tmp/bunny
mkdir -p "$work"
cp -r examples/bunny/data "$work"/
check_log() {  # $1: what ran, $2: its log; fails on any sanitizer or valgrind report
  if grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|ERROR SUMMARY: [1-9]' "$2"; then
    echo "$1: reported errors"
    cat "$2"
    exit 1
  fi
}

echo "== sanitizer build: one pass of every method on the bunny"
# The methods from the program's own table, with a typical parameter where
# one is needed.
methods=()
while IFS=$'\t' read -r code _ _ family param; do
  if [ "$param" = - ]; then methods+=("$code")
  elif [ "$family" = huber ]; then methods+=("$code 0.01")
  else methods+=("$code 1.5"); fi
done < <("$root"/build-asan/icpbench --list-methods)
[ ${#methods[@]} -gt 0 ] || { echo "icpbench --list-methods listed no method"; exit 1; }
for m in "${methods[@]}"; do
  # shellcheck disable=SC2086
  if ! (cd "$work" && "$root"/build-asan/icpbench 1 $m > log 2>&1); then
    echo "icpbench 1 $m failed under the sanitizers"
    cat "$work"/log
    exit 1
  fi
  check_log "icpbench 1 $m" "$work"/log
  grep -q '^Time:' "$work"/log || { echo "icpbench 1 $m took no step"; cat "$work"/log; exit 1; }
  echo "icpbench 1 $m: clean"
done

if ! command -v valgrind > /dev/null; then
  echo "valgrind is not installed (scripts/setup.sh installs it)"
  exit 1
fi
echo "== valgrind: short experiments with the Release build"
# Every eighth bunny point: valgrind runs some fifty times slower.
work=$tmp/small
mkdir -p "$work"/data
awk 'NR % 8 == 1' examples/bunny/data/points.xyz > "$work"/data/points.xyz
cp examples/bunny/data/transform.txt "$work"/data/
for m in "2 p2t" "2 prw 1.5" "2 pl1h 0.01" "2 pl1" "2 pli" "1 p1"; do
  # shellcheck disable=SC2086
  (cd "$work" && valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
      --track-origins=yes -q "$root"/build/icpbench $m > log 2>&1) || {
    echo "valgrind icpbench $m failed"
    cat "$work"/log
    exit 1
  }
  check_log "valgrind icpbench $m" "$work"/log
  echo "valgrind icpbench $m: clean"
done
