#!/usr/bin/env bash
# Set up, build, then run the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# csdp's BLAS is much faster single-threaded on small machines.
export OMP_NUM_THREADS=1
ctest --test-dir build --output-on-failure -j"$(nproc)"
