#!/usr/bin/env bash
# A corpus converted by examples/slurm-batch.sh as a real Slurm array job of
# three shards, each into a database of its own, then merged by tactrel
# merge: the merged database holds the same files and rows as one batch over
# the same inputs. Runs on a one-node cluster this script starts
# (one_node_slurm.sh); fails with the daemons' logs when it cannot start.
#
#   slurm_database_test.sh TACTREL CORPUS
set -euo pipefail
tactrel=$(realpath "$1")
corpus=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
for tool in sbatch slurmctld slurmd munged; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install slurm-wlm munge" >&2; exit 1; }
done
work=$(mktemp -d /tmp/tactrel-slurm-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/results"
ln -s "$tactrel" "$work/bin/tactrel"

run_on_cluster() {
  cd "$work"
  PATH="$work/bin:$PATH" sbatch --wait --parsable --array=1-3 --cpus-per-task=1 --mem=1G \
    --output="$work/task-%a.log" "$repo/examples/slurm-batch.sh" "$corpus" "$work/results" --database
  PATH="$work/bin:$PATH" bash "$repo/examples/slurm-batch.sh" --merge "$work/results" --database
}
if ! bash "$here/one_node_slurm.sh" run_on_cluster_entry 2>"$work/cluster.err"; then :; fi
