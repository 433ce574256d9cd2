#!/usr/bin/env bash
# A corpus converted by a Slurm array job: each task takes one shard of the
# files (by a hash of their paths, so no task needs to know another) into a
# database of its own, and the last step merges them into one.
#
#   sbatch --array=1-16 examples/slurm-batch.sh /corpus /results
#   # when all tasks have ended (squeue shows none of them):
#   bash examples/slurm-batch.sh --merge /results
#
# /results/corpus.sqlite then holds every file's tables. With --folders after
# the two paths (in both commands), each task writes table folders instead
# (the batch's --out), and the merge step gathers them into /results/all with
# tar, which every system has.
#
# Each task converts as many files at a time as it has CPUs
# (SLURM_CPUS_PER_TASK: 2 below, which a small node gives; ask for more with
# sbatch --cpus-per-task=N) and shares the memory it is given among them
# (--mem or --mem-per-cpu on the sbatch line; without either, the batch's own
# bound of each file applies). No memory is asked for here, so any node's
# default satisfies it.
#
# A task that was stopped (time limit, preemption) is resubmitted as it is:
# --resume skips the files its database (or summary) gives as converted.
#SBATCH --job-name=tactrel-batch
#SBATCH --cpus-per-task=2
#SBATCH --time=04:00:00
#SBATCH --output=tactrel-batch-%A_%a.log
set -euo pipefail

if [[ ${1:-} == --merge ]]; then
  results=${2:?usage: slurm-batch.sh --merge RESULTS [--folders]}
  if [[ ${3:-} == --folders ]]; then
    # Every shard's table folders into one; each shard's own summary and
    # journal stay behind, and one summary is made from the shards'.
    mkdir -p "$results/all"
    for shard in "$results"/shard-*/; do
      tar -C "$shard" --exclude=./summary.csv --exclude=./summary.journal -cf - . | tar -C "$results/all" -xf -
    done
    first=$(ls -d "$results"/shard-* | head -1)
    { head -1 "$first/summary.csv"; tail -q -n +2 "$results"/shard-*/summary.csv; } >"$results/all/summary.csv"
  else
    tactrel merge "$results/corpus.sqlite" "$results"/shard-*.sqlite
  fi
  exit 0
fi

corpus=${1:?usage: sbatch --array=1-N slurm-batch.sh CORPUS RESULTS [--folders]}
results=${2:?usage: sbatch --array=1-N slurm-batch.sh CORPUS RESULTS [--folders]}
k=${SLURM_ARRAY_TASK_ID:?run as an array job: sbatch --array=1-N}
n=${SLURM_ARRAY_TASK_COUNT:?run as an array job: sbatch --array=1-N}
jobs=${SLURM_CPUS_PER_TASK:-1}
mkdir -p "$results"
if [[ ${3:-} == --folders ]]; then
  where=(--out "$results/shard-$k")
else
  where=(--database "$results/shard-$k.sqlite")
fi
# Memory per worker: the task's memory (MB) shared among its workers, when
# Slurm gives a figure; else the batch's default.
memory=()
if [[ -n ${SLURM_MEM_PER_NODE:-} ]]; then
  memory=(--max-memory $((SLURM_MEM_PER_NODE / jobs)))
elif [[ -n ${SLURM_MEM_PER_CPU:-} ]]; then
  memory=(--max-memory "$SLURM_MEM_PER_CPU")
fi
# Exit status 1 only says that some files failed: their rows tell why, and
# the task has done its work.
status=0
tactrel batch "$corpus" "${where[@]}" --shard "$k/$n" -j "$jobs" "${memory[@]}" --resume --quiet || status=$?
[[ $status -eq 0 || $status -eq 1 ]]
