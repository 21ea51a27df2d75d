#!/bin/bash
# End-to-end test of the Slurm recipe: starts munged, slurmctld and slurmd
# (one node with this machine's CPUs) from a generated key and configuration,
# submits the batch with submit.sh (a folder given through a symbolic link,
# holding a name that is not UTF-8 and an unreadable subfolder, and two lists,
# one without its final newline and one with CRLF line endings), checks the
# report and every thumbnail, then reruns it with --skip-done after one input
# has changed, and stops the daemons.
#
#   cluster/slurm/test.sh [GLOBESPIN]    (as root; default build/bin/globespin)
set -euo pipefail
# shellcheck source=cluster/testlib.sh
source "$(dirname "$0")/../testlib.sh"
test_init slurm munged slurmctld slurmd sbatch squeue scontrol -- "$@"

before_stop() {
  timeout 5 scancel --quiet --user=root || true
}

show_logs() {
  local f
  for f in "$work"/log/*.log "$work"/run*/logs/*; do
    [[ -f $f ]] || continue
    echo "---- $f"
    tail -n 20 "$f"
  done
}

# Waits for a daemon to write its PID file and records the PID.
started_with_pid_file() {
  wait_until 15 "$1 to start" test -s "$2"
  started "$1" "$(<"$2")"
}

# Submits a run as the submitting user, its warnings kept in RUN.err, and
# waits until none of its jobs is queued or running.
run_batch() {
  local run=$1
  shift
  "${AS_SUBMITTER[@]}" "$repo/cluster/slurm/submit.sh" -o "$run" -n 6 -c 2 \
    -g "$globespin" "$@" 2>"$run.err" || { cat "$run.err"; fail "submit.sh failed"; }
  wait_until 90 "the jobs of $run to end" run_ended "$run"
  cat "$run/summary.txt"
}

# Fails unless every file of RUN_DIR ended in its task's batch, none run
# alone after the batch ended early.
check_batches_whole() {
  ! grep -qs 'the batch ended' "$1"/logs/*_*.out ||
    fail "files were run alone: $(grep -hs 'the batch ended' "$1"/logs/*_*.out)"
}

run_ended() {
  local queued
  queued=$(timeout 5 squeue --noheader --format=%i --jobs="$(tr ' ' , <"$1/jobs")") ||
    return 1
  [[ -z $queued && -f $1/report.tsv ]]
}

log "starting munged, slurmctld and slurmd"
phase_start
mkdir -p "$work"/{munge,log,spool,state}
chmod 0755 "$work/munge" # munged refuses a socket folder others cannot read
dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 status=none
chmod 0400 "$work/munge.key"
munged --key-file="$work/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munged.pid" --log-file="$work/log/munged.log" \
  --seed-file="$work/munged.seed"
started_with_pid_file munged "$work/munged.pid"

# slurmctld and slurmd bind every address and have no loopback-only setting,
# hence the private namespace; there both die at start-up ("Unable to
# resolve") unless the loopback interface holds a second address.
ip addr add 127.0.0.2/8 dev lo
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=globespin-test
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Start queued jobs at once rather than a few every 3 s.
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
MpiDefault=none
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=batch Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
started_with_pid_file slurmctld "$work/slurmctld.pid"
slurmd -f "$SLURM_CONF" -N localhost
started_with_pid_file slurmd "$work/slurmd.pid"
node_idle() { [[ $(timeout 5 sinfo --noheader --format=%t 2>/dev/null) == idle ]]; }
wait_until 30 "the node to be idle" node_idle
phase_took start-up

photos=$work/photos
make_batch "$photos"
log "running the batch: ${#batch_good[@]} panoramas and a damaged file"
phase_start
run_batch "$work/run1" "${batch_inputs[@]}"
phase_took batch
check_report "$work/run1" "$photos"
check_locked_named "$work/run1.err"
check_batches_whole "$work/run1"
log "report, failed list and thumbnails checked; the unreadable folder was" \
  "named; each task ran its files as one batch"

# A rerun over the same folder with --skip-done runs only the files changed
# since their thumbnail and the failed one.
changed=${batch_good[0]}
touch -d '1 hour ago' "$changed.thumbnail.gif"
log "rerunning with --skip-done"
phase_start
run_batch "$work/run2" --skip-done "${batch_inputs[@]}"
phase_took rerun
tab=$'\t'
export LC_ALL=C # names that are not UTF-8 match byte for byte
[[ $(grep -c "^skip$tab" "$work/run2/report.tsv") == $((${#batch_good[@]} - 1)) ]] ||
  fail "the rerun did not skip the files that were done"
grep -qxF "0$tab$changed${tab}generated image($changed.thumbnail.gif)." \
  "$work/run2/report.tsv" || fail "the rerun did not run the changed file"
check_gif "$changed.thumbnail.gif"
[[ $(<"$work/run2/failed.txt") == "$photos/$BATCH_CORRUPT_NAME" ]] ||
  fail "the rerun's failed list is not just the damaged file"
check_batches_whole "$work/run2"

log "stopping the daemons"
stop_daemons || fail "a daemon did not stop by itself"
log "stopped"
