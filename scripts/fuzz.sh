#!/usr/bin/env bash
# Builds the libFuzzer target (clang, address and undefined sanitizers) and
# runs it for SECONDS seconds over the whole conversion. Seeds: the files
# make_seeds writes, examples/sample.mid, and the edge-case files beside the
# project when they are there (read in place). New inputs go to fuzz/corpus/,
# findings to fuzz/findings/. Exits non-zero on a finding.
#   bash scripts/fuzz.sh 60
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
cmake --build "$build" -j2 --target fuzz_convert make_seeds

seeds="$build/seeds"
rm -rf "$seeds" && mkdir -p "$seeds" fuzz/corpus fuzz/findings
"$build/fuzz/make_seeds" "$seeds"
cp examples/sample.mid "$seeds/"
extra=()
[[ -d ../shared/midi-edge ]] && extra+=(../shared/midi-edge)
[[ -d ../shared/midi-text ]] && extra+=(../shared/midi-text)
[[ -d ../shared/midi-rules ]] && extra+=(../shared/midi-rules)  # a karaoke file and a RIFF MIDI file among them

log="$build/fuzz.log"
set +e
"$build/fuzz/fuzz_convert" fuzz/corpus "$seeds" "${extra[@]}" \
  -dict=fuzz/midi.dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=fuzz/findings/ >"$log" 2>&1
status=$?
set -e
if ((status != 0)); then
  tail -n 80 "$log"
  echo "fuzzing found a fault (exit $status); the input is in fuzz/findings/"
  exit "$status"
fi
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss_mb' "$log"
