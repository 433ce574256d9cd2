#!/usr/bin/env bash
# A corpus converted by examples/slurm-batch.sh as a real Slurm array job of
# three shards, each into a database of its own, then merged by tactrel
# merge: the merged database holds the same files and rows as one batch over
# the same inputs. Runs on a one-node cluster started here
# (one_node_slurm.sh), which fails with the daemons' logs when it cannot start.
#
#   slurm_database_test.sh TACTREL CORPUS
set -euo pipefail
tactrel=$(realpath "$1")
# Skipped (77) without the shared files, as the other tests of them are.
if [[ ! -d $2 ]]; then
  echo "skipped: the shared folder $2 is missing" >&2
  exit 77
fi
corpus=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# Skipped (77) where Slurm is not installed, unless TACTREL_REQUIRE_CLUSTER
# is set (CI installs it and sets it): then a missing tool fails the test.
for tool in sbatch slurmctld slurmd munged; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: apt-get install slurm-wlm munge" >&2
    [[ -n ${TACTREL_REQUIRE_CLUSTER:-} ]] && exit 1
    exit 77
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "the one-node cluster's daemons run as root" >&2
  [[ -n ${TACTREL_REQUIRE_CLUSTER:-} ]] && exit 1
  exit 77
fi
work=$(mktemp -d /tmp/tactrel-slurm-test.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$tactrel" "$work/bin/tactrel"
export PATH="$work/bin:$PATH"

# 1. The array job and the merge, on the cluster.
cat >"$work/on-cluster.sh" <<SCRIPT
set -euo pipefail
cd "$work"
sbatch --wait --array=1-3 --cpus-per-task=1 --mem=512M --output="$work/task-%a.log" \
  "$repo/examples/slurm-batch.sh" "$corpus" "$work/results" || { tail -n 20 "$work"/task-*.log >&2; exit 1; }
bash "$repo/examples/slurm-batch.sh" --merge "$work/results"
SCRIPT
bash "$here/one_node_slurm.sh" bash "$work/on-cluster.sh"
for k in 1 2 3; do [[ -s $work/results/shard-$k.sqlite ]] || { echo "shard $k wrote no database" >&2; exit 1; }; done

# 2. One batch over the same inputs.
tactrel batch "$corpus" --database "$work/single.sqlite" --quiet || [[ $? -eq 1 ]]

# 3. The same files, and the same rows of every table for each of them.
python3 - "$work/results/corpus.sqlite" "$work/single.sqlite" <<'PY'
import sqlite3, sys
merged, single = (sqlite3.connect(p) for p in sys.argv[1:3])
def content(db):
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND name != 'file'")]
    files = {path: fid for fid, path in db.execute("SELECT file_id, path FROM file")}
    status = dict(db.execute("SELECT path, status FROM file"))
    rows = {}
    for t in tables:
        for r in db.execute(f'SELECT f.path, t.* FROM "{t}" t JOIN file f USING (file_id) ORDER BY f.path, t.row'):
            rows.setdefault((t, r[0]), []).append(r[3:])
    return set(files), status, rows
m, s = content(merged), content(single)
assert m[0] == s[0], f"files differ: {sorted(m[0] ^ s[0])[:5]}"
assert m[1] == s[1], "statuses differ"
assert m[2] == s[2], f"rows differ in {[k for k in set(m[2]) | set(s[2]) if m[2].get(k) != s[2].get(k)][:5]}"
print(f"merged database of 3 shards = one batch: {len(m[0])} files, {sum(len(v) for v in m[2].values())} rows")
PY
