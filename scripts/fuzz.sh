#!/usr/bin/env bash
# Builds the two libFuzzer targets (clang, address and undefined sanitizers)
# and runs each for half of SECONDS: the whole conversion, then archive input
# as the batch reads it (listing and members; libarchive is C code reading
# outside input). Seeds of the conversion: the files make_seeds writes,
# examples/sample.mid, and the edge-case files beside the project when they
# are there (read in place); of the archives: the zip, tar and tar.gz
# make_archive_seeds writes. New inputs go to fuzz/corpus/ and
# fuzz/corpus-archive/, findings to fuzz/findings/. Exits non-zero on a
# finding.
#   bash scripts/fuzz.sh 60      # 30 seconds each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS}

need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-14-dev)
dpkg -s libuchardet-dev >/dev/null 2>&1 || need+=(libuchardet-dev)
dpkg -s libxlsxwriter-dev >/dev/null 2>&1 || need+=(libxlsxwriter-dev)
if ((${#need[@]})); then
  echo "installing Debian packages: ${need[*]}"
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=${BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTACTREL_FUZZ=ON -DTACTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_convert make_seeds fuzz_archive make_archive_seeds
share=$((seconds / 2))
((share > 0)) || share=1

# Runs fuzz target $1 for $share seconds over the corpus $2 and the seeds
# after it, with the options after "--"; shows the log's end on a finding.
run_target() {
  local target=$1 corpus=$2
  shift 2
  local seeds_of=()
  while (($#)) && [[ $1 != -- ]]; do seeds_of+=("$1"); shift; done
  shift
  local log="$build/$target.log"
  mkdir -p "$corpus"
  set +e
  "$build/fuzz/$target" "$corpus" "${seeds_of[@]}" "$@" -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="$share" -print_final_stats=1 -artifact_prefix=fuzz/findings/ >"$log" 2>&1
  local status=$?
  set -e
  if ((status != 0)); then
    tail -n 80 "$log"
    echo "fuzzing $target found a fault (exit $status); the input is in fuzz/findings/"
    exit "$status"
  fi
  echo "== $target"
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss_mb' "$log"
}

seeds="$build/seeds"
rm -rf "$seeds" && mkdir -p "$seeds" fuzz/findings
"$build/fuzz/make_seeds" "$seeds"
cp examples/sample.mid "$seeds/"
extra=()
[[ -d ../shared/midi-edge ]] && extra+=(../shared/midi-edge)
[[ -d ../shared/midi-text ]] && extra+=(../shared/midi-text)
[[ -d ../shared/midi-rules ]] && extra+=(../shared/midi-rules)  # a karaoke file and a RIFF MIDI file among them
run_target fuzz_convert fuzz/corpus "$seeds" "${extra[@]}" -- -dict=fuzz/midi.dict -max_len=4096

archive_seeds="$build/archive-seeds"
rm -rf "$archive_seeds" && mkdir -p "$archive_seeds"
"$build/fuzz/make_archive_seeds" "$archive_seeds"
run_target fuzz_archive fuzz/corpus-archive "$archive_seeds" -- -dict=fuzz/archive.dict -max_len=16384
