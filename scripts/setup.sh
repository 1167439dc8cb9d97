#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then
# builds it in Release under build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake libeigen3-dev libann-dev liblbfgs-dev libglpk-dev zlib1g-dev liblzf-dev
          libnanoflann-dev coinor-csdp libopenblas0 libgtest-dev libbenchmark-dev
          libassimp-dev libembree-dev python3 python3-open3d gnuplot-nox parallel rsync
          openssh-server valgrind pybind11-dev python3-dev python3-numpy python3-pytest)
./scripts/install-missing.sh "${packages[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
