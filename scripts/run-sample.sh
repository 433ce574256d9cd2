#!/usr/bin/env bash
# Builds tactrel and converts the bundled sample piece into sample-run/data/.
# Needs g++, CMake and Debian's libuchardet-dev, which it installs when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg -s libuchardet-dev >/dev/null 2>&1; then
  echo "installing Debian package libuchardet-dev (guesses the encoding of a file's texts)"
  apt-get update -qq && apt-get install -y -qq libuchardet-dev >/dev/null
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTACTREL_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tactrel
mkdir -p sample-run
cd sample-run
../build-release/tactrel -i ../examples/sample.mid
ls -l data
