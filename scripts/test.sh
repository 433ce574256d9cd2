#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's midicsv first when it
# is missing and this is root with apt-get: the reader's differential tests
# compare against it. Otherwise it says what to install and goes on; those
# tests then skip.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v midicsv >/dev/null 2>&1; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian package midicsv (reference for the reader's differential test)"
    apt-get update -qq && apt-get install -y -qq midicsv >/dev/null
  else
    echo "midicsv is missing: install it (apt-get install midicsv, as root) to run the differential tests against it; they skip now"
  fi
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
