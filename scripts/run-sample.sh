#!/usr/bin/env bash
# Set up, build, then register the bundled dragon scan: 30 passes of pl2.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd examples/dragon
export OMP_NUM_THREADS=1  # csdp (p1, pi) is fastest single-threaded here
exec ../../build/icpbench 30 pl2
