#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's midicsv first when it
# is missing and this is root with apt-get: the reader's differential tests
# compare against it. Otherwise it says what to install and goes on; those
# tests then skip. libuchardet-dev, which the build needs to guess the
# encoding of texts, is installed the same way; without it the build stops
# and names it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg -s libuchardet-dev >/dev/null 2>&1; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian package libuchardet-dev (guesses the encoding of a file's texts)"
    apt-get update -qq && apt-get install -y -qq libuchardet-dev >/dev/null
  else
    echo "libuchardet-dev is missing: install it (apt-get install libuchardet-dev, as root); the build needs it"
  fi
fi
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
