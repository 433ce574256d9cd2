#!/usr/bin/env bash
# Benchmark of tactrel against Debian's midicsv on generated files.
#
#   bash bench/run.sh [RUNS]        (RUNS defaults to 5)
#
# Builds a release binary with the benchmark tools into build-bench/,
# generates files of 10,000, 100,000 and 1,000,000 notes and one timing file
# (100,000 bars, 10,000 tempo changes) into build-bench/files/, and prints
# one line per file: tactrel's median wall time and peak RSS, midicsv's
# median wall time (midicsv FILE > /dev/null), their ratio, tactrel's time
# per note, and the total size of the five tables written. tactrel and
# midicsv run alternately in the same loop, so both see the same load. Each
# tactrel run writes into a fresh folder: replacing the tables of an earlier
# run adds the file system's cost of deleting them (tens of milliseconds for
# the largest file), which midicsv, writing to /dev/null, never pays.
# Then it runs the benchmark of the musical-time stages on the timing file.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=build-bench
jobs=${JOBS:-2}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTACTREL_BENCH=ON -DTACTREL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tactrel gen_midi timing_bench decode_bench >/dev/null

files="$build/files"
mkdir -p "$files"
for n in 10000 100000 1000000; do
  [ -f "$files/notes_$n.mid" ] || "$build/bench/gen_midi" "$n" "$files/notes_$n.mid"
done
[ -f "$files/timing.mid" ] || "$build/bench/gen_midi" --timing 100000 10000 "$files/timing.mid"
[ -f "$files/notes_1.mid" ] || "$build/bench/gen_midi" 1 "$files/notes_1.mid"

tactrel=$(realpath "$build/tactrel")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ns() { date +%s%N; }

# The fixed cost of a run (process start, five files created): a file of one
# note. "net ns/note" takes it off before dividing by the notes.
tiny=$(realpath "$files/notes_1.mid")
start_us=$(for ((i = 0; i < runs; i++)); do
  (cd "$work" && rm -rf data && a=$(now_ns) && /usr/bin/time -o /dev/null "$tactrel" -i "$tiny" >/dev/null &&
    b=$(now_ns) && echo $(((b - a) / 1000)))
done | median)
echo "start-up (a file of one note): $(awk -v s="$start_us" 'BEGIN { printf "%.1f", s / 1000 }') ms"

printf '%-18s %9s %11s %11s %6s %8s %8s %13s %11s %8s\n' \
  file notes "tactrel ms" "midicsv ms" ratio "ns/note" "net" "peak RSS MiB" "output MiB" "RSS/out"
for f in "$files"/notes_10000.mid "$files"/notes_100000.mid "$files"/notes_1000000.mid "$files"/timing.mid; do
  f=$(realpath "$f")
  : >"$work/t" ; : >"$work/m" ; : >"$work/rss"
  for ((i = 0; i < runs; i++)); do
    (
      cd "$work"
      rm -rf data
      a=$(now_ns)
      /usr/bin/time -f %M -o "$work/rss1" "$tactrel" -i "$f" >/dev/null
      b=$(now_ns)
      /usr/bin/time -f %M -o "$work/rss2" midicsv "$f" >/dev/null
      c=$(now_ns)
      echo $(((b - a) / 1000)) >>"$work/t"
      echo $(((c - b) / 1000)) >>"$work/m"
      cat "$work/rss1" >>"$work/rss"
    )
  done
  t_us=$(median <"$work/t")
  m_us=$(median <"$work/m")
  rss_kb=$(median <"$work/rss")
  notes=$(($(wc -l <"$work/data/note.csv") - 1))
  out_bytes=$(cat "$work"/data/{all,beats_and_tempo,note,text,marker}.csv | wc -c)
  awk -v name="$(basename "$f")" -v notes="$notes" -v t="$t_us" -v m="$m_us" -v rss="$rss_kb" \
      -v out="$out_bytes" -v s="$start_us" 'BEGIN {
    n = notes > 0 ? notes : 1
    printf "%-18s %9d %11.1f %11.1f %6.2f %8.1f %8.1f %13.1f %11.1f %8.2f\n",
      name, notes, t / 1000, m / 1000, t / m, t * 1000 / n, (t - s) * 1000 / n,
      rss / 1024, out / 1048576, rss * 1024 / out }'
done

echo
echo "Musical-time stages (bar grid, beats-and-tempo table, tick conversion) on timing.mid:"
"$build/bench/timing_bench" --benchmark_min_time=0.2 "$files/timing.mid" 2>/dev/null

echo
echo "Views on notes_1000000.mid (median of $runs): the piano roll (--picture) and the workbook (--xlsx, one run: it takes a minute)"
big=$(realpath "$files/notes_1000000.mid")
for view in picture xlsx; do
  n=$runs
  [ "$view" = xlsx ] && n=1
  : >"$work/t"; : >"$work/rss"
  for ((i = 0; i < n; i++)); do
    (
      cd "$work"
      rm -rf data view.out
      a=$(now_ns)
      /usr/bin/time -f %M -o "$work/rss1" "$tactrel" -i "$big" "--$view" view.out >/dev/null
      b=$(now_ns)
      echo $(((b - a) / 1000)) >>"$work/t"
      cat "$work/rss1" >>"$work/rss"
    )
  done
  awk -v view="--$view" -v t="$(median <"$work/t")" -v rss="$(median <"$work/rss")" \
      -v size="$(wc -c <"$work/view.out")" 'BEGIN {
    printf "%-10s %10.1f ms %10.1f MiB peak RSS %10.1f MiB written\n", view, t / 1000, rss / 1024, size / 1048576 }'
done

echo
echo "Decoding texts of bytes that do not decode (1, 4 and 16 MB):"
"$build/bench/decode_bench" --benchmark_min_time=0.2 2>/dev/null
