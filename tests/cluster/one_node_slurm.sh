#!/usr/bin/env bash
# Starts a one-node Slurm cluster (munge, slurmctld, slurmd) in a temporary folder, runs "$@" with SLURM_CONF set,
# and stops it. On a start failure prints the daemons' logs and exits 1.
set -euo pipefail
root=$(mktemp -d /tmp/tactrel-slurm.XXXXXX)
chmod 755 "$root"
mkdir -p "$root"/{munge,state,spool,log,run}
chmod 700 "$root/munge"
dd if=/dev/urandom of="$root/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$root/munge/munge.key"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "the one-node cluster did not start: $*" >&2
  for f in "$root"/log/*; do echo "== $f" >&2; tail -n 40 "$f" >&2; done
  exit 1
}
sock="$root/run/munge.socket"
munged --force --foreground --key-file="$root/munge/munge.key" --socket="$sock" \
  --log-file="$root/log/munged.log" --pid-file="$root/run/munged.pid" --seed-file="$root/munge/seed" >"$root/log/munged.out" 2>&1 &
pids+=($!)
# Bounds far above what a busy machine needs: a minute for the socket, two for the node.
for _ in $(seq 600); do [[ -S $sock ]] && break; sleep 0.1; done
[[ -S $sock ]] || fail "munged made no socket"
host=$(hostname -s)
# The node: this machine's cores and half its memory, or the smaller node
# NODE_CPUS and NODE_MEMORY_MB describe (a test of what a small node can run).
cpus=${NODE_CPUS:-$(nproc)}
mem=${NODE_MEMORY_MB:-$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 / 2 ))}
port=$(( 20000 + RANDOM % 20000 ))
cat >"$root/slurm.conf" <<CONF
ClusterName=tactrel-test
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$root/state
SlurmdSpoolDir=$root/spool/%n
SlurmctldPidFile=$root/run/slurmctld.pid
SlurmdPidFile=$root/run/slurmd.pid
SlurmctldLogFile=$root/log/slurmctld.log
SlurmdLogFile=$root/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$root/slurm.conf"
slurmctld -D -i -f "$SLURM_CONF" >"$root/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >"$root/log/slurmd.out" 2>&1 &
pids+=($!)
up=
for _ in $(seq 600); do
  if sinfo -h -o '%T' 2>/dev/null | grep -qE '^(idle|mixed)'; then up=1; break; fi
  sleep 0.2
done
[[ -n $up ]] || fail "the node never became idle"
"$@"
