#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's libuchardet-dev
# first when it is missing: the build needs it to guess the encoding of
# texts. Installs midicsv, xmllint, rsvg-convert and GNU parallel when they
# are missing and this is root with apt-get: the reader's differential tests
# compare against midicsv, the piano-roll tests check the picture with the
# next two, and the batch's shard test runs its shards with parallel.
# Otherwise it says what to install and goes on; those tests then skip.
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
for tool in "xmllint:libxml2-utils:checks the piano-roll picture" "rsvg-convert:librsvg2-bin:checks the piano-roll picture" \
            "parallel:parallel:runs the batch's shards side by side"; do
  IFS=: read -r name package purpose <<<"$tool"
  if ! command -v "$name" >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      echo "installing Debian package $package ($name $purpose)"
      apt-get update -qq && apt-get install -y -qq "$package" >/dev/null
    else
      echo "$name is missing: install it (apt-get install $package, as root); the test that needs it skips now"
    fi
  fi
done
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
