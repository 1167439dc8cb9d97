#!/usr/bin/env bash
# Builds the libFuzzer harnesses in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, one at a
# time. Not part of CI. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The corpus grows in build-fuzz/corpus/<target> (seeded from fuzz/seeds);
# crashing inputs land in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-90}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_points read_transform registration read_mesh)

./scripts/install-missing.sh clang libclang-rt-14-dev libassimp-dev

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build build-fuzz -j2

mkdir -p build-fuzz/crashes
status=0
summary=()
for t in "${targets[@]}"; do
  # Absolute paths: the registration target works in a directory of its own.
  corpus=$PWD/build-fuzz/corpus/$t
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  log=build-fuzz/$t.log
  echo "== fuzz_$t for ${seconds}s"
  # One job, stdout and stderr of the program closed (libFuzzer keeps its own).
  if ! nice ./build-fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
      -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$PWD"/build-fuzz/crashes/"$t"- "$corpus" > "$log" 2>&1; then
    status=1
    echo "fuzz_$t FOUND A PROBLEM; see $log and build-fuzz/crashes/"
    tail -n 40 "$log"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(du -sb "$corpus" | cut -f1)
  kept=$(grep -o 'DONE .*corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | grep -o '[0-9]*/[0-9]*[a-zA-Z]*$' || echo "?")
  summary+=("fuzz_$t: $runs executions in ${seconds}s; corpus on disk $files files ($bytes bytes), $kept kept by libFuzzer")
done
printf '%s\n' "${summary[@]}"
exit $status
