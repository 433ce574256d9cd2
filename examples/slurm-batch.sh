#!/usr/bin/env bash
# A corpus converted by a Slurm array job: each task takes one shard of the
# files (by a hash of their paths, so no task needs to know another) into a
# database of its own, and the last step merges them into one.
#
#   sbatch --array=1-16 examples/slurm-batch.sh /corpus /results
#   # when all tasks have ended:
#   bash examples/slurm-batch.sh --merge /results
#
# /results/corpus.sqlite then holds every file's tables. With --folders after
# the two paths, each task writes table folders instead (the batch's --out),
# and the merge step gathers them into /results/all.
#
# A task that was stopped (time limit, preemption) is resubmitted as it is:
# --resume skips the files its database (or summary) gives as converted.
#SBATCH --job-name=tactrel-batch
#SBATCH --cpus-per-task=8
#SBATCH --mem=20G
#SBATCH --time=04:00:00
#SBATCH --output=tactrel-batch-%A_%a.log
set -euo pipefail

if [[ ${1:-} == --merge ]]; then
  results=$2
  if [[ ${3:-} == --folders ]]; then
    mkdir -p "$results/all"
    rsync -a --exclude summary.csv --exclude summary.journal "$results"/shard-*/ "$results/all/"
    first=$(ls -d "$results"/shard-* | head -1)
    { head -1 "$first/summary.csv"; tail -q -n +2 "$results"/shard-*/summary.csv; } >"$results/all/summary.csv"
  else
    tactrel merge "$results/corpus.sqlite" "$results"/shard-*.sqlite
  fi
  exit 0
fi

corpus=$1
results=$2
k=${SLURM_ARRAY_TASK_ID:?run as an array job: sbatch --array=1-N}
n=${SLURM_ARRAY_TASK_COUNT:?run as an array job: sbatch --array=1-N}
jobs=${SLURM_CPUS_PER_TASK:-1}
mkdir -p "$results"
if [[ ${3:-} == --folders ]]; then
  where=(--out "$results/shard-$k")
else
  where=(--database "$results/shard-$k.sqlite")
fi
# Memory per worker: the job's memory shared among its workers. Exit status
# 1 only says that some files failed: their rows tell why, and the task has
# done its work.
status=0
tactrel batch "$corpus" "${where[@]}" --shard "$k/$n" -j "$jobs" \
  --max-memory $((20 * 1024 / jobs)) --resume --quiet || status=$?
[[ $status -eq 0 || $status -eq 1 ]]
