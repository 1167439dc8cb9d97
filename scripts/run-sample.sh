#!/usr/bin/env bash
# Set up, build, then register the bundled dragon scan: 30 passes of pl2.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd examples/dragon
exec ../../build/icpbench 30 pl2
