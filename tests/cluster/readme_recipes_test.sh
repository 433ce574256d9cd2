#!/usr/bin/env bash
# The README's recipes for many machines, run as the README prints them: the
# commands are taken from its "Many machines" section, with only /corpus and
# /results replaced by this test's folders.
#
#   readme_recipes_test.sh parallel TACTREL SHARED_MIDI README
#       the GNU parallel recipe and its merge: exit status 0 although a file
#       fails, every table of one batch in results/all, no shard's journal,
#       one summary of every file; and examples/slurm-batch.sh's --folders
#       merge of three tasks started as Slurm starts them
#   readme_recipes_test.sh slurm TACTREL SHARED_MIDI README
#       the Slurm recipe and its merge, on a one-node cluster of 2 cores and
#       8 GB (one_node_slurm.sh): the merged database holds every file as one
#       batch does
set -euo pipefail
mode=$1
tactrel=$(realpath "$2")
readme=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# Skipped (77) without the shared files, as the other tests of them are, and
# without the tools a recipe runs (unless TACTREL_REQUIRE_CLUSTER is set, as
# CI sets it: then a missing tool fails the test).
if [[ ! -d $3 ]]; then
  echo "skipped: the shared folder $3 is missing" >&2
  exit 77
fi
shared=$(realpath "$3")
need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool is missing" >&2
      [[ -n ${TACTREL_REQUIRE_CLUSTER:-} ]] && exit 1
      exit 77
    fi
  done
}
if [[ $mode == slurm ]]; then
  need sbatch squeue slurmctld slurmd munged python3
  if [[ $(id -u) -ne 0 ]]; then
    echo "the one-node cluster's daemons run as root" >&2
    [[ -n ${TACTREL_REQUIRE_CLUSTER:-} ]] && exit 1
    exit 77
  fi
else
  need parallel
fi

work=$(mktemp -d /tmp/tactrel-recipes.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/corpus" "$work/run"
ln -s "$tactrel" "$work/bin/tactrel"
export PATH="$work/bin:$PATH"
# The corpus: the shared files where they are, and one that fails.
for f in "$shared"/*.mid; do ln -s "$f" "$work/corpus/$(basename "$f")"; done
printf 'not a MIDI file' >"$work/corpus/broken.mid"
# The commands run in a folder of their own, where examples/ is the project's.
ln -s "$repo/examples" "$work/run/examples"

# The shell code blocks of the README's "Many machines" section, in order,
# each as one file with the test's folders in place of /corpus and /results.
awk '/^### Many machines/ { on = 1; next } on && /^##/ { exit }
     on && /^```sh$/ { n++; inside = 1; next } inside && /^```$/ { inside = 0; next }
     inside { print > (dir "/block-" n ".sh") }' dir="$work" "$readme"
for b in "$work"/block-*.sh; do
  sed -i "s|/corpus|$work/corpus|g; s|/results|$work/results|g" "$b"
done
[[ -s $work/block-1.sh && -s $work/block-2.sh ]] || { echo "the README's Many machines section has no two sh blocks" >&2; exit 1; }

# One batch over the same inputs, for comparison.
status=0
tactrel batch "$work/corpus" --out "$work/single" --database "$work/single.sqlite" --quiet || status=$?
[[ $status -eq 1 ]] || { echo "one batch over the corpus: exit status $status, not 1 (a file fails)" >&2; exit 1; }

if [[ $mode == parallel ]]; then
  # 1. The recipe as printed; it exits 0 though a file failed.
  (cd "$work/run" && bash -e "$work/block-1.sh") || { echo "the parallel recipe failed: exit status $?" >&2; exit 1; }
  # 2. Every table folder of the batch, the same bytes; no shard's journal.
  diff -r -x summary.csv -x summary.journal "$work/single" "$work/results/all" >&2 ||
    { echo "the merged tables differ from one batch's" >&2; exit 1; }
  if find "$work/results/all" -name summary.journal | grep -q .; then
    echo "a shard's journal was copied" >&2
    exit 1
  fi
  # 3. One summary: the same rows as one batch's, in some order, but for the
  # milliseconds (field 9).
  rows() { tail -n +2 "$1" | awk -F, -v OFS=, '{ $9 = "ms"; print }' | sort; }
  [[ $(head -1 "$work/results/all/summary.csv") == $(head -1 "$work/single/summary.csv") ]] ||
    { echo "the merged summary's header differs" >&2; exit 1; }
  diff <(rows "$work/single/summary.csv") <(rows "$work/results/all/summary.csv") >&2 ||
    { echo "the merged summary's rows differ from one batch's" >&2; exit 1; }
  echo "the parallel recipe as printed: $(($(wc -l <"$work/results/all/summary.csv") - 1)) files, the tables of one batch"
  # 4. The Slurm script's folder merge, its three tasks run here as Slurm
  # would start them: the same tables, with nothing more than tar.
  for k in 1 2 3; do
    SLURM_ARRAY_TASK_ID=$k SLURM_ARRAY_TASK_COUNT=3 SLURM_CPUS_PER_TASK=1 \
      bash "$repo/examples/slurm-batch.sh" "$work/corpus" "$work/folders" --folders
  done
  bash "$repo/examples/slurm-batch.sh" --merge "$work/folders" --folders
  diff -r -x summary.csv -x summary.journal "$work/single" "$work/folders/all" >&2 ||
    { echo "the script's folder merge differs from one batch's tables" >&2; exit 1; }
  diff <(rows "$work/single/summary.csv") <(rows "$work/folders/all/summary.csv") >&2 ||
    { echo "the script's merged summary differs from one batch's" >&2; exit 1; }
  exit 0
fi

# The Slurm recipe, a line at a time: after sbatch, the job's end is awaited
# as its user awaits it ("when all tasks have ended"), watching squeue.
cat >"$work/on-cluster.sh" <<SCRIPT
set -euo pipefail
cd "$work/run"
while IFS= read -r line; do
  [[ -z \$line || \$line == \\#* ]] && continue
  echo "+ \$line" >&2
  if [[ \$line == sbatch* ]]; then
    out=\$(eval "\$line")
    echo "\$out" >&2
    job=\$(awk '/Submitted batch job/ { print \$4 }' <<<"\$out")
    [[ -n \$job ]] || exit 1
    for _ in \$(seq 3600); do
      [[ -z \$(squeue -h -j "\$job" 2>/dev/null) ]] && break
      sleep 0.5
    done
    [[ -z \$(squeue -h -j "\$job" 2>/dev/null) ]] || { echo "job \$job still runs after 30 minutes" >&2; exit 1; }
    if grep -l -E 'error|unbound|can not be satisfied' "$work/run"/tactrel-batch-*.log >&2; then
      tail -n 20 "$work/run"/tactrel-batch-*.log >&2
      exit 1
    fi
  else
    eval "\$line"
  fi
done <"$work/block-2.sh"
SCRIPT
NODE_CPUS=2 NODE_MEMORY_MB=8000 bash "$here/one_node_slurm.sh" bash "$work/on-cluster.sh"
ls "$work/run"/tactrel-batch-*.log >/dev/null || { echo "the array job wrote no task logs" >&2; exit 1; }
python3 - "$work/results/corpus.sqlite" "$work/single.sqlite" <<'PY'
import sqlite3, sys
merged, single = (sqlite3.connect(p) for p in sys.argv[1:3])
files = lambda db: dict(db.execute("SELECT path, status FROM file"))
m, s = files(merged), files(single)
assert m == s, f"files differ: {sorted(set(m.items()) ^ set(s.items()))[:5]}"
count = lambda db: db.execute("SELECT count(*) FROM note").fetchone()[0]
assert count(merged) == count(single), "note rows differ"
print(f"the Slurm recipe as printed, on a node of 2 cores and 8 GB: {len(m)} files, as one batch")
PY
