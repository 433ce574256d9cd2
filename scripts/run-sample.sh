#!/usr/bin/env bash
# Builds tactrel and converts the bundled sample piece into sample-run/data/.
# Needs g++, CMake and Debian's libuchardet-dev, libxlsxwriter-dev,
# libsqlite3-dev and libarchive-dev, which it installs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
for pkg in "libuchardet-dev:guesses the encoding of a file's texts" "libxlsxwriter-dev:writes the workbook" \
  "libsqlite3-dev:holds a corpus's tables in one database" "libarchive-dev:reads archives and compressed files"; do
  if ! dpkg -s "${pkg%%:*}" >/dev/null 2>&1; then
    echo "installing Debian package ${pkg%%:*} (${pkg#*:})"
    apt-get update -qq && apt-get install -y -qq "${pkg%%:*}" >/dev/null
  fi
done
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTACTREL_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tactrel
mkdir -p sample-run
cd sample-run
../build-release/tactrel -i ../examples/sample.mid
ls -l data
