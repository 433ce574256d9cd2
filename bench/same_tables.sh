#!/usr/bin/env bash
# Every table of every file in ../shared (midi, midi-edge, midi-text,
# midi-rules), converted by a base build and by this one with --threads 1,
# 2 and 4, compared byte for byte; by default and with --note-columns full
# --header names --bom. A run that fails must fail the same way (its
# output and exit status). (The tests convert the same files in chunks of
# a few rows, so that they cross many.)
#
#   bash bench/same_tables.sh BASE_BINARY NEW_BINARY
#
# Prints a line for each difference and the counts at the end; exits 1 when
# anything differs.
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(realpath "$1")
new=$(realpath "$2")
shared=${SHARED:-../shared}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=0 same=0 differ=0 tables=0
while IFS= read -r f; do
  files=$((files + 1))
  for settings in "" "--note-columns full --header names --bom"; do
    # shellcheck disable=SC2086
    status=0; "$base" -i "$f" --data-dir "$work/base" $settings >"$work/base.out" 2>&1 || status=$?
    echo "$status" >>"$work/base.out"
    for threads in 1 2 4; do
      rm -rf "$work/new"
      # shellcheck disable=SC2086
      status=0; "$new" -i "$f" --data-dir "$work/new" --threads "$threads" $settings >"$work/new.out" 2>&1 || status=$?
      echo "$status" >>"$work/new.out"
      if ! cmp -s "$work/base.out" "$work/new.out"; then
        echo "differs: $f $settings --threads $threads: the run's outcome"
        differ=$((differ + 1))
        continue
      fi
      for t in "$work"/base/*.csv; do
        [[ -e $t ]] || continue
        tables=$((tables + 1))
        if cmp -s "$t" "$work/new/$(basename "$t")"; then
          same=$((same + 1))
        else
          echo "differs: $f $settings --threads $threads: $(basename "$t")"
          differ=$((differ + 1))
        fi
      done
    done
    rm -rf "$work/base"
  done
done < <(find "$shared/midi" "$shared/midi-edge" "$shared/midi-text" "$shared/midi-rules" -type f ! -name '*.md' | sort)
echo "$files files, $tables tables compared (2 settings x 3 thread counts): $same identical, $differ differing"
((differ == 0))
