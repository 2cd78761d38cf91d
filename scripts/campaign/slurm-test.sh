#!/usr/bin/env bash
# The README's Slurm recipe on a real one-node Slurm: starts munged,
# slurmctld and slurmd on this machine (as root, with a configuration and
# state of their own under the build tree, on ports of their own), submits
# the README's sbatch --array line over a runs list of three kvtgen runs (one
# that loses data), waits for it, checks every job's state and the campaign
# summary against each run, checks the outputs against those of the GNU
# parallel recipe (the same content), and stops the daemons again.
#
#   scripts/campaign/slurm-test.sh [BUILD_DIR]     (scripts/test.sh runs it)
#
# Needs Debian's slurm-wlm and munge (scripts/setup.sh installs them) and
# root; exits 77 (skipped) without them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
if [[ $(id -u) -ne 0 ]] || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "slurm-test: needs root, slurm-wlm and munge: skipped"
  exit 77
fi
w="$build/slurm-test"
rm -rf "$w"
mkdir -p "$w"/{munge,spool,state,log,campaign/logs,parallel}
fail() { echo "slurm-test: $*"; exit 1; }

# ---- the daemons ----
mungekey -c -k "$w/munge/munge.key" -f >/dev/null
chmod 0700 "$w/munge"
chmod 0600 "$w/munge/munge.key"
export SLURM_CONF="$w/slurm.conf"
stop() {
  for p in slurmd slurmctld munge/munged; do
    [[ -f "$w/$p.pid" ]] && kill "$(cat "$w/$p.pid")" 2>/dev/null || true
  done
}
trap stop EXIT
munged --key-file="$w/munge/munge.key" --socket="$w/munge/munge.socket" --pid-file="$w/munge/munged.pid" \
       --log-file="$w/log/munged.log" --seed-file="$w/munge/seed" -f
cpus="$(nproc)"
mem="$(awk '/MemTotal/ {print int($2 / 1024) - 512}' /proc/meminfo)"
cat >"$SLURM_CONF" <<CONF
ClusterName=kvttest
SlurmctldHost=localhost
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$w/munge/munge.socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$w/state
SlurmdSpoolDir=$w/spool
SlurmctldPidFile=$w/slurmctld.pid
SlurmdPidFile=$w/slurmd.pid
SlurmctldLogFile=$w/log/slurmctld.log
SlurmdLogFile=$w/log/slurmd.log
NodeName=localhost NodeHostname=$(hostname -s) CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N localhost
for _ in $(seq 60); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 1; done
sinfo -h -o %T | grep -q idle || fail "the node did not come up (see $w/log)"

# ---- three runs, the runs list as the README makes it ----
raw="$w/raw"
mkdir -p "$raw"
"$build/bin/kvtgen" --dir "$raw" --prefix slurm_r01 --out 1 --boards 2 --aggregates 4 --seed 31 --quiet
"$build/bin/kvtgen" --dir "$raw" --prefix slurm_r01 --out 2 --boards 3 --aggregates 3 --seed 32 --quiet
"$build/bin/kvtgen" --dir "$raw" --prefix lossy_r02 --out 1 --boards 2 --aggregates 4 --seed 33 --fault truncate --quiet
export PATH="$build/bin:$here/scripts/campaign:$PATH"
export EB_PROGRAM="$build/bin/EventBuilder_raw_nodaq"  # no DAQ root: the outputs land where the job runs
readme="$here/README.md"
block() { awk -v m="<!-- campaign: $1 -->" '$0 == m {on = 1; next} on && /^```sh/ {next} on && /^```/ {exit} on' "$readme"; }
(export HOME="$w/home" && mkdir -p "$HOME/campaign" && eval "$(block 'runs list' | sed "s|/data/daq/Run|$raw|")")
# The files are named as the program takes them, relative to the run
# directory: absolute here, so that both campaigns find them.
sed "s|\([^ ]*\.kvt\)|$raw/\1|g" "$w/home/campaign/runs.txt" >"$w/campaign/runs.txt"
[[ "$(wc -l <"$w/campaign/runs.txt")" -eq 3 ]] || fail "the runs list has not 3 lines: $(cat "$w/campaign/runs.txt")"

# ---- the README's sbatch line ----
line="$(sed -n 's|^sbatch --array=\(.*\) /opt/kvt/share/kvt-event-builder/campaign/slurm-array.sh runs.txt$|\1|p' "$readme")"
[[ -n "$line" ]] || fail "no sbatch --array line in the README"
cd "$w/campaign"
# The script asks for 4 CPUs a task; a smaller machine gives what it has.
extra=()
((cpus < 4)) && extra=(--cpus-per-task="$cpus")
job="$(eval "sbatch --parsable ${extra[*]:-} --array=$line $here/scripts/campaign/slurm-array.sh runs.txt")"
job="${job%%;*}"
for _ in $(seq 180); do [[ -z "$(squeue -h -j "$job" 2>/dev/null)" ]] && break; sleep 1; done
[[ -z "$(squeue -h -j "$job")" ]] || fail "job $job did not end in 180 s"

# Every task's state as Slurm reports it, against the run it converted.
states="$(scontrol show job "$job" | awk '/JobId=/ {split($0, a, "ArrayTaskId="); split(a[2], t, " "); id = t[1]}
                                         /JobState=/ {split($1, s, "="); st = s[2]}
                                         /ExitCode=/ {for (i = 1; i <= NF; i++) if ($i ~ /^ExitCode=/) {split($i, e, "="); print id, st, e[2]}}' | sort -n)"
echo "$states"
while read -r id st code; do
  first="$(sed -n "${id}p" runs.txt | awk '{print $1}')"
  case "$first" in
    *lossy_r02*) want="FAILED 4:0" ;;
    *) want="COMPLETED 0:0" ;;
  esac
  [[ "$st $code" == "$want" ]] || fail "task $id ($first): $st $code, expected $want"
done <<<"$states"
[[ "$(wc -l <<<"$states")" -eq 3 ]] || fail "not 3 tasks: $states"
summary="$w/campaign/campaign-summary.tsv"
[[ "$(tail -n +2 "$summary" | wc -l)" -eq 3 ]] || fail "the campaign summary has not 3 lines: $(cat "$summary")"
awk -F'\t' 'NR > 1 && (($1 ~ /lossy/) != ($8 == 4)) {bad = 1} END {exit bad}' "$summary" ||
  fail "the summary's statuses do not match the runs: $(cat "$summary")"

# ---- the same runs by the parallel recipe: the same outputs ----
cd "$w/parallel"
cp "$w/campaign/runs.txt" .
mkdir -p logs
JOBS=2 CPUS=1 bash -c "$(block parallel)" >/dev/null 2>&1 || true   # the lossy run fails, by design
for out in "$w"/campaign/*.root; do
  python3 "$here/bench/wholerun/samecontent.py" "$out" "$w/parallel/$(basename "$out")" ||
    fail "$(basename "$out") differs between the Slurm and the parallel campaign"
done
[[ "$(ls "$w"/campaign/*.root | wc -l)" -eq 3 ]] || fail "not 3 outputs: $(ls "$w/campaign")"
echo "slurm-test: 3 runs converted by a Slurm job array as the README says (states, summary and outputs as by GNU parallel)"
