#!/usr/bin/env bash
# Benchmark of the batch command on a corpus of small, real-sized files.
#
#   bash bench/batch.sh [COUNT]        (COUNT defaults to 2000)
#
# Builds a release binary into build-bench/ and generates COUNT files of
# 5,000 to 20,000 events each (bench/gen_midi.cpp --corpus), then converts
# the corpus three ways, one after the other on the same machine:
#   - tactrel batch -j 2 (each file's tables into its own folder),
#   - a shell loop running tactrel -i FILE --data-dir FOLDER once per file,
#   - a shell loop running midicsv FILE > /dev/null once per file
#     (midicsv only renders the records; tactrel writes six tables),
# and prints the files per second of each and their ratios. The batch's
# per-file overhead is its wall time times its workers, less the time its
# workers spent converting (the summary's milliseconds), divided by the
# files: measured with -j 1 and -j 2. Peak memory: the whole process tree
# of the batch (the batch and its workers, sampled every 20 ms), on the
# corpus and on the corpus with the 1,000,000-note file mixed in, against
# the peak of that file's single conversion.
#
#   bash bench/batch.sh scale [COUNT...]   (COUNTs default to 1000 10000 100000)
#
# measures instead how the batch's cost per file goes with the number of
# files: COUNT copies of small real files from ../shared/midi, converted
# by batch -j 2, then a --resume with nothing to do. For each: files per
# second, CPU per file (the batch and its workers), the batch process's own
# peak memory, and the bytes the batch process wrote (summary.csv and its
# journal; the workers write the tables). TACTREL=BINARY measures another
# build of the same command, such as an earlier release.
#
#   bash bench/batch.sh database [COUNT]   (COUNT defaults to 2000)
#
# measures the corpus database: the COUNT generated files converted by
# batch -j 2 into table folders (--out) and into a database alone
# (--database), their wall and CPU times and the ratio of the two; the same
# from a tar.gz of those files, when the batch takes an archive as an input
# (else it says so and skips it); and the 1,000,000-note file by tactrel -i
# into its tables, then into its tables and a database: time, peak memory,
# the database's size. TACTREL=BINARY measures another build. Beside wall
# and CPU, the database batch reports its writer (TACTREL_WRITER_FIGURES):
# its busy time a row, the largest its WAL grew to, and the bytes the batch
# process wrote (wchar of /proc/PID/io: the database and its WAL, through
# the page cache or tmpfs alike) against the database's size; then the
# floor, bench/insert_floor: SQLite's own cost of inserting the same rows
# into the same schema by the same statements, with no conversion. The
# load average is printed beside them: other work on the machine shows in
# the wall times.
#
#   bash bench/batch.sh database-small [COUNT] [JOBS...]
#                                      (COUNT defaults to 100000, JOBS to 2 8)
#
# converts COUNT copies of the real files under 3 KB from ../shared/midi
# into a database alone at each -j, with the same figures of its writer and
# the system time beside the CPU. WORK=FOLDER on a disk (not tmpfs) gives
# the bytes written to the disk against the database's size (wr/db).
#
#   bash bench/batch.sh merge [COUNT] [SHARDS]
#                                      (COUNT defaults to 20000, SHARDS to 8)
#
# makes SHARDS shard databases of COUNT copies each of those small files
# (tactrel batch --shard K/SHARDS -j 2, each numbering its files in a range
# of its own), then merges them into a new database, and prints the merge's
# wall and CPU time, the rows it copied and its rows a second, with the
# load average beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
# A work folder removed at the end: in memory (/dev/shm) where there is
# room, since the runs write gigabytes between them and the disk's writeback
# of one would slow the next; WORK=FOLDER puts it elsewhere.
make_work_folder() {
  if [[ -z ${WORK:-} && -d /dev/shm && $(df -Pm /dev/shm | awk 'NR == 2 { print $4 }') -gt 8000 ]]; then
    WORK=/dev/shm
  fi
  work=$(mktemp -d -p "${WORK:-${TMPDIR:-/tmp}}")
  trap 'rm -rf "$work"' EXIT
}
# DEST gets COUNT copies of the real files under 3 KB in ../shared/midi
# (SHARED=FOLDER: another), a thousand a folder, listed in `small`. Copied
# by one process: a cp a file takes minutes for 100,000 on a busy machine.
copy_small_files() {
  mapfile -t small < <(find "${SHARED:-../shared/midi}" -maxdepth 1 -name '*.mid' -size -3k | sort)
  python3 - "$1" "$2" "${small[@]}" <<'PY'
import os, shutil, sys
out, count, small = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for i in range(count):
    d = os.path.join(out, str(i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    shutil.copyfile(small[i % len(small)], os.path.join(d, "f%d.mid" % i))
PY
}
if [[ ${1:-} == scale ]]; then
  shift
  counts=("$@")
  ((${#counts[@]})) || counts=(1000 10000 100000)
  if [[ -z ${TACTREL:-} ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTACTREL_BENCH=ON -DTACTREL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target tactrel >/dev/null
  fi
  tactrel=$(realpath "${TACTREL:-$build/tactrel}")
  shared=${SHARED:-../shared/midi}
  make_work_folder
  # The real files of a few kilobytes at most: 100,000 copies and their
  # tables fit in memory.
  mapfile -t small < <(find "$shared" -maxdepth 1 -name '*.mid' -size -3k | sort)
  # The batch process's peak resident memory (KiB), sampled every 20 ms
  # until it ends; its CPU and its workers' from /usr/bin/time.
  measure() {
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$tactrel" "$@" >/dev/null &
    local tpid=$! pid="" peak=0 now
    while kill -0 "$tpid" 2>/dev/null; do
      [[ -n $pid ]] || pid=$(pgrep -P "$tpid" -x tactrel || true)
      if [[ -n $pid ]]; then
        now=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        ((${now:-0} > peak)) && peak=$now
      fi
      sleep 0.02
    done
    wait "$tpid" || true
    echo "$(cat "$work/time") $peak"
  }
  # The bytes the batch process itself writes into files (summary.csv and
  # its journal; not the jobs it hands its workers through pipes), by
  # strace on that process alone, in a run of its own: with BYTES=1, or for
  # up to 10,000 files.
  written() {
    command -v strace >/dev/null || { echo "-"; return; }
    strace -qq -y -e trace=write -o "$work/strace" "$tactrel" "$@" >/dev/null 2>&1 || true
    awk '/^write\([0-9]+<\// && !/<pipe:/ && !/<\/dev\/(null|pts|tty)/ { sub(/.*= /, ""); t += $1 } END { print t + 0 }' "$work/strace"
  }
  printf "%8s %-7s %9s %8s %10s %10s %14s\n" files run seconds files/s "CPU ms/f" "peak MiB" "bytes to files"
  for n in "${counts[@]}"; do
    corpus="$work/corpus"
    rm -rf "$corpus" && mkdir -p "$corpus"
    for ((i = 0; i < n; i++)); do
      d="$corpus/$((i / 1000))"
      ((i % 1000)) || mkdir -p "$d"
      cp "${small[i % ${#small[@]}]}" "$d/f$i.mid"
    done
    for run in batch resume; do
      args=(batch "$corpus" --out "$work/out" -j 2 --quiet)
      [[ $run == resume ]] && args+=(--resume)
      read -r wall user sys peak < <(measure "${args[@]}")
      bytes="-"
      if [[ ${BYTES:-} == 1 || $n -le 10000 ]]; then
        if [[ $run == batch ]]; then
          rm -rf "$work/out"
          bytes=$(written "${args[@]}")
        else
          bytes=$(written "${args[@]}")
        fi
      fi
      awk -v n="$n" -v r="$run" -v e="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v b="$bytes" \
        'BEGIN { printf "%8d %-7s %9.2f %8.1f %10.3f %10.1f %14s\n", n, r, e, n / e, (u + s) * 1000 / n, p / 1024, b }'
      [[ $run == batch ]] && summary_size=$(stat -c %s "$work/out/summary.csv")
    done
    echo "         summary.csv: $summary_size bytes"
    rm -rf "$work/out"
  done
  exit 0
fi
# The generated corpus of COUNT files and the 1,000,000-note file (made
# once, kept in the build folder), the release binary (or TACTREL=BINARY),
# and a work folder removed at the end (make_work_folder).
prepare() {
  local count=$1
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTACTREL_BENCH=ON -DTACTREL_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target gen_midi >/dev/null
  [[ -n ${TACTREL:-} ]] || cmake --build "$build" -j2 --target tactrel >/dev/null
  tactrel=$(realpath "${TACTREL:-$build/tactrel}")
  corpus="$build/corpus-$count"
  [ -d "$corpus" ] || "$build/bench/gen_midi" --corpus "$count" 5000 20000 "$corpus"
  mkdir -p "$build/files"
  big="$build/files/notes_1000000.mid"
  [ -f "$big" ] || "$build/bench/gen_midi" 1000000 "$big"
  corpus=$(realpath "$corpus")
  big=$(realpath "$big")
  make_work_folder
}
# A database batch, tactrel ARGS...: "wall cpu system busy us/row
# largest-WAL bytes-written", its writer's figures from its last line on
# standard error.
database_run() {
  TACTREL_WRITER_FIGURES=1 /usr/bin/time -f "%e %U %S %O" -o "$work/time" "$tactrel" "$@" >/dev/null 2>"$work/err" &
  local tpid=$! pid="" wchar=0 now
  while kill -0 "$tpid" 2>/dev/null; do
    [[ -n $pid ]] || pid=$(pgrep -P "$tpid" -x tactrel || true)
    if [[ -n $pid ]]; then
      now=$(awk '/^wchar/ { print $2 }' "/proc/$pid/io" 2>/dev/null || echo 0)
      ((${now:-0} > wchar)) && wchar=$now
    fi
    sleep 0.05
  done
  wait "$tpid" || true
  # On a disk, the blocks the batch and its workers wrote (%O, 512 bytes
  # each) are the bytes written; on tmpfs there are none, and the batch
  # process's own wchar (its writer's writes) stands for them.
  awk -v w="$wchar" 'NR == FNR { wall = $1; cpu = $2 + $3; sys = $3; if ($4 > 0) w = $4 * 512; next }
    /^tactrel writer:/ { busy = $10; per = $12; sub(/\(/, "", per); wal = $18 }
    END { printf "%.2f %.2f %.2f %.3f %.3f %d %d\n", wall, cpu, sys, busy, per, wal, w }' "$work/time" "$work/err"
}
# The floor of the database at $1: SQLite's own inserts of its rows, in us a row.
floor_us() {
  rm -f "$work"/floor.sqlite*
  "$build/bench/insert_floor" "$1" "$work/floor.sqlite" | awk '{ for (i = 1; i <= NF; i++) if ($i == "us") { v = $(i - 1); sub(/\(/, "", v); print v } }'
  rm -f "$work"/floor.sqlite*
}
# One line of a database batch's figures, against its floor.
database_line() {
  local name=$1 wall=$2 cpu=$3 sys=$4 busy=$5 per=$6 wal=$7 wchar=$8 size=$9 floor=${10}
  awk -v n="$name" -v e="$wall" -v c="$cpu" -v y="$sys" -v b="$busy" -v p="$per" -v w="$wal" -v x="$wchar" -v s="$size" -v f="$floor" 'BEGIN {
    printf "%-26s %7.2f %7.2f %7.2f %7.2f %7.3f %6.2f %6.2f %8.1f %8.1f %6.2f\n", n, e, c, y, b, p, (f > 0 ? p / f : 0), (b > 0 ? e / b : 0), w / 1048576, s / 1048576, (s > 0 ? x / s : 0) }'
}
database_header() {
  printf "%-26s %7s %7s %7s %7s %7s %6s %6s %8s %8s %6s\n" "" wall CPU system "busy" "us/row" "/floor" "wall/b" "WAL MiB" "db MiB" "wr/db"
}
if [[ ${1:-} == database-small ]]; then
  count=${2:-100000}
  shift $(($# > 1 ? 2 : $#))
  jobs=("$@")
  ((${#jobs[@]})) || jobs=(2 8)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTACTREL_BENCH=ON -DTACTREL_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target insert_floor >/dev/null
  [[ -n ${TACTREL:-} ]] || cmake --build "$build" -j2 --target tactrel >/dev/null
  tactrel=$(realpath "${TACTREL:-$build/tactrel}")
  make_work_folder
  copy_small_files "$work/corpus" "$count"
  echo "corpus: $count copies of the ${#small[@]} files under 3 KB in ../shared/midi; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  database_header
  for j in "${jobs[@]}"; do
    rm -f "$work"/small.sqlite*
    read -r wall cpu sys busy per wal wchar < <(database_run batch "$work/corpus" --database "$work/small.sqlite" -j "$j" --quiet)
    size=$(stat -c %s "$work/small.sqlite")
    floor=$(floor_us "$work/small.sqlite")
    database_line "batch --database -j $j" "$wall" "$cpu" "$sys" "$busy" "$per" "$wal" "$wchar" "$size" "$floor"
  done
  echo "(load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
  exit 0
fi
if [[ ${1:-} == merge ]]; then
  count=${2:-20000}
  shards=${3:-8}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTACTREL_BENCH=ON -DTACTREL_TESTS=OFF >/dev/null
  [[ -n ${TACTREL:-} ]] || cmake --build "$build" -j2 --target tactrel >/dev/null
  tactrel=$(realpath "${TACTREL:-$build/tactrel}")
  make_work_folder
  copy_small_files "$work/corpus" "$((count * shards))"
  list=()
  for ((k = 1; k <= shards; k++)); do
    "$tactrel" batch "$work/corpus" --database "$work/shard-$k.sqlite" --shard "$k/$shards" -j 2 --quiet >/dev/null
    list+=("$work/shard-$k.sqlite")
  done
  rm -rf "$work/corpus"
  echo "$shards shards of about $count copies of the ${#small[@]} files under 3 KB in ../shared/midi; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$tactrel" merge "$work/merged.sqlite" "${list[@]}" >/dev/null
  rows=$(python3 - "$work/merged.sqlite" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
tables = [r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND name != 'file'")]
print(sum(db.execute('SELECT count(*) FROM "%s"' % t).fetchone()[0] for t in tables))
PY
)
  awk -v r="$rows" -v s="$(stat -c %s "$work/merged.sqlite")" '{ printf "merge: %.2f s wall, %.2f s CPU, %d rows (%.1f MiB), %.0f rows a second\n", $1, $2 + $3, r, s / 1048576, r / $1 }' "$work/time"
  echo "(load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
  exit 0
fi
if [[ ${1:-} == database ]]; then
  prepare "${2:-2000}"
  cmake --build "$build" -j2 --target insert_floor >/dev/null
  files=$(find "$corpus" -name '*.mid' | wc -l)
  # One run of tactrel ARGS...: "wall user+system peak-KiB" (the peak of the
  # largest process: the batch or one of its workers).
  timed() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$tactrel" "$@" >/dev/null 2>&1 || true
    awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time"
  }
  size_mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
  line() { printf "%-44s %8s %8s %9s %9s\n" "$@"; }
  echo "corpus: $files files, 5,000 to 20,000 events each; batch -j 2"
  echo
  line "" seconds "CPU s" "peak MiB" "out MiB"
  # 1. Into table folders, then into a database alone.
  read -r csv_s csv_cpu csv_kib < <(timed batch "$corpus" --out "$work/tables" -j 2 --quiet)
  csv_mib=$(du -sm "$work/tables" | cut -f1)
  rm -rf "$work/tables"
  line "batch --out (table folders)" "$csv_s" "$csv_cpu" "$((csv_kib / 1024))" "$csv_mib"
  read -r db_s db_cpu db_kib < <(timed batch "$corpus" --database "$work/corpus.sqlite" -j 2 --quiet)
  line "batch --database" "$db_s" "$db_cpu" "$((db_kib / 1024))" "$(size_mib "$work/corpus.sqlite")"
  rm -f "$work"/corpus.sqlite*
  # The database batch's writer at -j 2, 4 and 8, against its floor.
  echo
  echo "the database's writer (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  database_header
  for j in 2 4 8; do
    rm -f "$work"/corpus.sqlite*
    read -r wall cpu sys busy per wal wchar < <(database_run batch "$corpus" --database "$work/corpus.sqlite" -j "$j" --quiet)
    size=$(stat -c %s "$work/corpus.sqlite")
    [[ -n ${floor:-} ]] || floor=$(floor_us "$work/corpus.sqlite")
    database_line "batch --database -j $j" "$wall" "$cpu" "$sys" "$busy" "$per" "$wal" "$wchar" "$size" "$floor"
  done
  echo "floor (bench/insert_floor): $floor us a row; goals: /floor 1.2 at most, wall/busy 1.15 at most, written/db 2 at most"
  rm -f "$work"/corpus.sqlite*
  # 2. The same from a tar.gz of the files, where the batch reads archives.
  tar -czf "$work/corpus.tar.gz" -C "$corpus" .
  one=$(find "$corpus" -name '*.mid' | sort | sed -n 1p)
  tar -czf "$work/probe.tar.gz" -C "$(dirname "$one")" "$(basename "$one")"
  probe=$("$tactrel" batch "$work/probe.tar.gz" --database "$work/probe.sqlite" 2>&1 | tail -1 || true)
  if [[ $probe == *" 1 converted"* ]]; then
    read -r tgz_s tgz_cpu tgz_kib < <(timed batch "$work/corpus.tar.gz" --database "$work/corpus.sqlite" -j 2 --quiet)
    line "batch CORPUS.tar.gz --database" "$tgz_s" "$tgz_cpu" "$((tgz_kib / 1024))" "$(size_mib "$work/corpus.sqlite")"
    rm -f "$work"/corpus.sqlite*
  else
    echo "batch CORPUS.tar.gz --database: skipped, this batch takes no archive as an input ($probe)"
  fi
  awk -v c="$csv_s" -v d="$db_s" -v cc="$csv_cpu" -v dc="$db_cpu" 'BEGIN {
    printf "\ndatabase against table folders: %.2f times the wall time (goal: 1.5 at most), %.2f times the CPU\n", d / c, dc / cc }'
  # 3. The 1,000,000-note file alone.
  echo
  echo "the 1,000,000-note file (tactrel -i):"
  line "" seconds "CPU s" "peak MiB" "out MiB"
  read -r s cpu kib < <(timed -i "$big" --data-dir "$work/big")
  line "its tables" "$s" "$cpu" "$((kib / 1024))" "$(du -sm "$work/big" | cut -f1)"
  rm -rf "$work/big"
  read -r s cpu kib < <(timed -i "$big" --data-dir "$work/big" --database "$work/big.sqlite")
  line "its tables and --database (database's size)" "$s" "$cpu" "$((kib / 1024))" "$(size_mib "$work/big.sqlite")"
  exit 0
fi
prepare "${1:-2000}"
command -v midicsv >/dev/null || { echo "midicsv is missing: apt-get install midicsv"; exit 1; }
find "$corpus" -name '*.mid' | sort >"$work/list"
files=$(wc -l <"$work/list")
events_low=$(midicsv "$(head -1 "$work/list")" | wc -l)
corpus_mib=$(du -sm "$corpus" | cut -f1)

now_ns() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }

# The summed resident memory of a process and its children, at its peak,
# in KiB; printed when the process ends.
peak_tree_kib() {
  local pid=$1 peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(ps -o rss= -p "$pid" --ppid "$pid" 2>/dev/null | awk '{ t += $1 } END { print t + 0 }')
    ((now > peak)) && peak=$now
    sleep 0.02
  done
  echo "$peak"
}

# The sum of the summary's milliseconds column: the workers' own time.
converting_ms() { awk -F, 'NR > 1 { t += $9 } END { printf "%.1f", t }' "$1"; }

# 1. The batch, with two workers and with one.
a=$(now_ns)
"$tactrel" batch "$corpus" --out "$work/batch2" -j 2 --quiet >/dev/null
b=$(now_ns)
batch2_s=$(seconds "$a" "$b")
cp "$work/batch2/summary.csv" "$work/batch2.csv" && rm -rf "$work/batch2"
a=$(now_ns)
"$tactrel" batch "$corpus" --out "$work/batch1" -j 1 --quiet >/dev/null
b=$(now_ns)
batch1_s=$(seconds "$a" "$b")
cp "$work/batch1/summary.csv" "$work/batch1.csv" && rm -rf "$work/batch1"

# 2. tactrel -i once per file, each into its own folder, as the batch does.
i=0
a=$(now_ns)
while IFS= read -r f; do
  i=$((i + 1))
  "$tactrel" -i "$f" --data-dir "$work/loop/$i" >/dev/null
done <"$work/list"
b=$(now_ns)
loop_s=$(seconds "$a" "$b")
rm -rf "$work/loop"

# 3. midicsv once per file.
a=$(now_ns)
while IFS= read -r f; do
  midicsv "$f" >/dev/null
done <"$work/list"
b=$(now_ns)
midicsv_s=$(seconds "$a" "$b")

# 4. Peak memory: the batch's process tree on the corpus, then with the
#    1,000,000-note file mixed in; that file's own conversion alone.
"$tactrel" batch "$corpus" --out "$work/mem1" -j 2 --quiet >/dev/null &
corpus_peak=$(peak_tree_kib $!)
rm -rf "$work/mem1"
"$tactrel" batch "$corpus" "$big" --out "$work/mem2" -j 2 --quiet >/dev/null &
mixed_peak=$(peak_tree_kib $!)
/usr/bin/time -f %M -o "$work/big.rss" "$tactrel" -i "$big" --data-dir "$work/big" >/dev/null
big_peak=$(cat "$work/big.rss")
small_peak=$(/usr/bin/time -f %M "$tactrel" -i "$(tail -1 "$work/list")" --data-dir "$work/small" 2>&1 >/dev/null)

awk -v n="$files" -v j2="$batch2_s" -v j1="$batch1_s" -v loop="$loop_s" -v mc="$midicsv_s" \
    -v ms2="$(converting_ms "$work/batch2.csv")" -v ms1="$(converting_ms "$work/batch1.csv")" \
    -v ev="$events_low" -v mib="$corpus_mib" \
    -v cp="$corpus_peak" -v mp="$mixed_peak" -v bp="$big_peak" -v sp="$small_peak" 'BEGIN {
  printf "corpus: %d files, 5,000 to 20,000 events each (the first: %d records), %d MiB\n\n", n, ev, mib
  printf "%-34s %9s %9s\n", "", "seconds", "files/s"
  printf "%-34s %9.2f %9.1f\n", "tactrel batch -j 2", j2, n / j2
  printf "%-34s %9.2f %9.1f\n", "tactrel batch -j 1", j1, n / j1
  printf "%-34s %9.2f %9.1f\n", "loop of tactrel -i", loop, n / loop
  printf "%-34s %9.2f %9.1f\n", "loop of midicsv > /dev/null", mc, n / mc
  printf "\nbatch -j 2 against the tactrel loop: %.2f times the throughput\n", loop / j2
  printf "batch -j 2 against the midicsv loop: %.2f times the throughput\n", mc / j2
  printf "\nper-file overhead of the batch (wall x workers - conversions, a file):\n"
  printf "  -j 1: %.3f ms (conversions %.3f ms a file)\n", (j1 * 1000 - ms1) / n, ms1 / n
  printf "  -j 2: %.3f ms (conversions %.3f ms a file)\n", (2 * j2 * 1000 - ms2) / n, ms2 / n
  printf "\npeak memory (resident, MiB):\n"
  printf "  one small file alone (tactrel -i):                %8.1f\n", sp / 1024
  printf "  the 1,000,000-note file alone (tactrel -i):       %8.1f\n", bp / 1024
  printf "  batch -j 2, the corpus (whole process tree):      %8.1f\n", cp / 1024
  printf "  batch -j 2, the corpus and the 1,000,000-note file: %6.1f  (bound: 2 x %.1f = %.1f)\n", mp / 1024, bp / 1024, 2 * bp / 1024
}'
