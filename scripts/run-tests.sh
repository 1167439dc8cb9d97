#!/usr/bin/env bash
# Set up, build, then run the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# csdp's BLAS is much faster single-threaded on small machines.
export OMP_NUM_THREADS=1
ctest --test-dir build --output-on-failure -j"$(nproc)"
# Then the sanitizer build's run of the suite and valgrind (ICPBENCH_SANITIZE=0
# skips them).
if [ "${ICPBENCH_SANITIZE:-1}" != 0 ]; then
  ./scripts/sanitize.sh
fi
