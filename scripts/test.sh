#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's midicsv first when it
# is missing: the reader's differential test compares against it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v midicsv >/dev/null 2>&1; then
  echo "installing Debian package midicsv (reference for the reader's differential test)"
  apt-get update -qq && apt-get install -y -qq midicsv >/dev/null
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
