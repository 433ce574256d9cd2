#!/usr/bin/env bash
# One big file's tables against Debian's midicsv writing its records to
# /dev/null: runs midicsv, a base build and this build in turn, RUNS times,
# and prints the median wall time, CPU time (user + system, summed over
# threads) and peak memory of each, and the wall ratios to midicsv.
#
#   bash bench/big_file.sh BASE_BINARY NEW_BINARY [RUNS] [FILE] [-- NEW_ARGS...]
#
# RUNS defaults to 15, FILE to the 1,000,000-note file. NEW_ARGS go to the
# new build only (such as --threads 2). Put `taskset -c 0,1` in front to
# hold all three to two cores.
set -euo pipefail
base=$(realpath "$1")
new=$(realpath "$2")
runs=${3:-15}
file=${4:-/work/bench-files/notes_1000000.mid}
shift $(($# < 4 ? $# : 4))
[[ ${1:-} == -- ]] && shift
work=$(mktemp -d -p /dev/shm)
trap 'rm -rf "$work"' EXIT
for ((i = 0; i < runs; i++)); do
  /usr/bin/time -f "midicsv %e %U %S %M" -a -o "$work/times" midicsv "$file" /dev/null
  rm -rf "$work/out"
  /usr/bin/time -f "base %e %U %S %M" -a -o "$work/times" "$base" -i "$file" --data-dir "$work/out" >/dev/null
  rm -rf "$work/out"
  /usr/bin/time -f "new %e %U %S %M" -a -o "$work/times" "$new" -i "$file" --data-dir "$work/out" "$@" >/dev/null
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A wall
for b in midicsv base new; do
  wall[$b]=$(awk -v b=$b '$1 == b {print $2}' "$work/times" | median)
  cpu=$(awk -v b=$b '$1 == b {printf "%.2f\n", $3 + $4}' "$work/times" | median)
  peak=$(awk -v b=$b '$1 == b {print $5}' "$work/times" | median)
  printf "%-8s wall median %.3f s  cpu median %.2f s  peak %d KiB\n" "$b" "${wall[$b]}" "$cpu" "$peak"
done
awk -v m="${wall[midicsv]}" -v b="${wall[base]}" -v n="${wall[new]}" \
  'BEGIN {printf "wall / midicsv: base %.2f  new %.2f\n", b / m, n / m}'
echo "load: $(uptime | sed 's/.*load average/load average/')"
