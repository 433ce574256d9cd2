#!/usr/bin/env bash
# Builds tactrel and runs every test. Installs Debian's libuchardet-dev and
# libxlsxwriter-dev first when they are missing: the build needs the one to
# guess the encoding of texts, the other to write the workbook. Installs
# midicsv, xmllint, rsvg-convert, python3-openpyxl, python3-pandas, help2man,
# GNU parallel, and python3-dev, pybind11-dev, python3-numpy and
# python3-pytest (the Python module and its tests) when they are missing and this is root with apt-get: the
# reader's differential tests compare against midicsv, the piano-roll tests
# check the picture with the next two, the workbook tests read the workbook
# back with openpyxl, the tables' read-back test reads every table with
# pandas, and the batch's shard test runs its shards with parallel.
# Otherwise it says what to install and goes on; those tests then skip.
set -euo pipefail
cd "$(dirname "$0")/.."
# Installs Debian package $1 unless `$2` says it is there, when this is root
# with apt-get; else says it is missing. $3: what it is for; $4: what
# follows without it.
ensure_package() {
  local pkg=$1 present=$2 why=$3 without=$4
  if ! eval "$present" >/dev/null 2>&1; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      echo "installing Debian package $pkg ($why)"
      apt-get update -qq && apt-get install -y -qq "$pkg" >/dev/null
    else
      echo "$pkg is missing: install it (apt-get install $pkg, as root) $without"
    fi
  fi
}
ensure_package libuchardet-dev "dpkg -s libuchardet-dev" "guesses the encoding of a file's texts" "; the build needs it"
ensure_package libxlsxwriter-dev "dpkg -s libxlsxwriter-dev" "writes the workbook" "; the build needs it"
ensure_package libsqlite3-dev "dpkg -s libsqlite3-dev" "holds a corpus's tables in one database" "; the build needs it"
ensure_package libarchive-dev "dpkg -s libarchive-dev" "reads archives and compressed files" "; the build needs it"
ensure_package midicsv "command -v midicsv" "reference for the reader's differential test" \
  "to run the differential tests against it; they skip now"
ensure_package libxml2-utils "command -v xmllint" "xmllint checks the piano-roll picture" \
  "to check the piano-roll picture; those tests skip now"
ensure_package librsvg2-bin "command -v rsvg-convert" "rsvg-convert checks the piano-roll picture" \
  "to check the piano-roll picture; those tests skip now"
ensure_package python3-openpyxl "dpkg -s python3-openpyxl" "reads the workbook back in its tests" \
  "to read the workbook back; those tests skip now"
ensure_package python3-pandas "dpkg -s python3-pandas" "reads every table back in its test, as a researcher would" \
  "to read the tables back with pandas; that test skips now"
ensure_package python3-dev "dpkg -s python3-dev" "the headers the Python module is built with" \
  "to build the Python module; it is left out now"
ensure_package pybind11-dev "dpkg -s pybind11-dev" "binds the Python module to the conversion" \
  "to build the Python module; it is left out now"
ensure_package python3-numpy "dpkg -s python3-numpy" "the Python module's columns" \
  "to test the Python module"
ensure_package python3-pytest "dpkg -s python3-pytest" "runs the Python module's tests" \
  "to test the Python module"
ensure_package help2man "command -v help2man" "makes the manual page from --help, which the install test checks" \
  "to check the page help2man makes; the hand-written one is installed and checked now"
ensure_package parallel "command -v parallel" "runs the batch's shards side by side" \
  "to run the batch's shard test; it skips now"
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
