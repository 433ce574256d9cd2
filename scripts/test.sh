#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's libuchardet-dev and
# libxlsxwriter-dev first when they are missing: the build needs the one to
# guess the encoding of texts, the other to write the workbook. Installs
# midicsv, xmllint, rsvg-convert and python3-openpyxl when they are missing
# and this is root with apt-get: the reader's differential tests compare
# against midicsv, the piano-roll tests check the picture with the next two,
# the workbook tests read the workbook back with openpyxl. Otherwise it says
# what to install and goes on; those tests then skip.
set -euo pipefail
cd "$(dirname "$0")/.."
for pkg in "libuchardet-dev:guesses the encoding of a file's texts" "libxlsxwriter-dev:writes the workbook"; do
  if ! dpkg -s "${pkg%%:*}" >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      echo "installing Debian package ${pkg%%:*} (${pkg#*:})"
      apt-get update -qq && apt-get install -y -qq "${pkg%%:*}" >/dev/null
    else
      echo "${pkg%%:*} is missing: install it (apt-get install ${pkg%%:*}, as root); the build needs it"
    fi
  fi
done
if ! command -v midicsv >/dev/null 2>&1; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian package midicsv (reference for the reader's differential test)"
    apt-get update -qq && apt-get install -y -qq midicsv >/dev/null
  else
    echo "midicsv is missing: install it (apt-get install midicsv, as root) to run the differential tests against it; they skip now"
  fi
fi
for tool in xmllint:libxml2-utils rsvg-convert:librsvg2-bin; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      echo "installing Debian package ${tool#*:} (${tool%%:*} checks the piano-roll picture)"
      apt-get update -qq && apt-get install -y -qq "${tool#*:}" >/dev/null
    else
      echo "${tool%%:*} is missing: install it (apt-get install ${tool#*:}, as root) to check the piano-roll picture; those tests skip now"
    fi
  fi
done
if ! dpkg -s python3-openpyxl >/dev/null 2>&1; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian package python3-openpyxl (reads the workbook back in its tests)"
    apt-get update -qq && apt-get install -y -qq python3-openpyxl >/dev/null
  else
    echo "python3-openpyxl is missing: install it (apt-get install python3-openpyxl, as root) to read the workbook back; those tests skip now"
  fi
fi
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
