#!/usr/bin/env bash
# Builds tactrel and converts the bundled sample piece into sample-run/data/.
# Needs nothing beyond g++ and CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTACTREL_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tactrel
mkdir -p sample-run
cd sample-run
../build-release/tactrel -i ../examples/sample.mid
ls -l data
