#!/bin/bash
# End-to-end test of the Celery recipe: starts redis-server on loopback and
# Celery workers, then checks that
#   - the retry rule holds for each way a run can end (test_rules.py);
#   - "Out of memory." is retried (a worker whose runs are held to 10 MB);
#   - a worker killed with its machine (kill -9 of all its processes) loses
#     neither the file it was running nor the one it was to retry: a new
#     worker takes both once the visibility timeout has passed;
#   - the batch (a folder given through a symbolic link, holding a name that
#     is not UTF-8 and an unreadable subfolder, and two lists, one without
#     its final newline and one with CRLF line endings) ends with a
#     thumbnail for every good file, each named byte for byte, the
#     unreadable folder named, and the damaged file reported by name, not
#     retried;
#   - a file whose every run takes its worker process down is run 3 times,
#     then reported as lost;
#   - a worker process killed mid-run (as by the out-of-memory killer) gives
#     its file back at once, and its run ends with it;
#   - "GIF anime output error." on a full disk is retried and succeeds once
#     there is room (where mounts are private);
# and stops every daemon by its PID.
#
#   cluster/celery/test.sh [GLOBESPIN]    (as root; default build/bin/globespin)
set -euo pipefail
# shellcheck source=cluster/testlib.sh
source "$(dirname "$0")/../testlib.sh"
test_init celery redis-server redis-cli setsid pgrep /usr/bin/python3 -- "$@"
/usr/bin/python3 -c 'import celery, redis' 2>/dev/null ||
  skip "celery: python3-celery and python3-redis are not installed"

recipe_dir=$repo/cluster/celery
# Short enough for the test to wait it out; see globespin_tasks.py.
export GLOBESPIN_VISIBILITY_TIMEOUT=5
export GLOBESPIN_BROKER=redis://127.0.0.1:6379/0
tab=$'\t'

show_logs() {
  local f
  for f in "$work"/log/*; do
    echo "---- $f"
    tail -n 30 "$f"
  done
}

# Usage: recipe SCRIPT ARGUMENT...
# Runs one of the recipe's Python scripts as the submitting user, bounded in
# time.
recipe() {
  "${AS_SUBMITTER[@]}" timeout 90 /usr/bin/python3 "$recipe_dir/$1" "${@:2}"
}

# Usage: start_worker NAME CONCURRENCY [VARIABLE=VALUE...]
# Starts a worker in a process group of its own and waits until it is ready.
start_worker() {
  local name=$1 concurrency=$2
  shift 2
  env "$@" setsid /usr/bin/python3 -m celery --workdir "$recipe_dir" \
    -A globespin_tasks worker --hostname "$name@test" \
    --concurrency "$concurrency" --loglevel INFO \
    --logfile "$work/log/$name.log" >>"$work/log/$name.out" 2>&1 &
  started "$name" $!
  disown # it is stopped by its PID; no job notice
  wait_until 30 "worker $name to be ready" \
    grep -qs 'ready\.' "$work/log/$name.log"
}

# Usage: retried RUN_DIR PATH
# Whether the main worker has retried the task of PATH in the run.
retried() {
  local id
  id=$(awk -F '\t' -v path="$2" '$2 == path { print $1 }' "$1/tasks.tsv")
  grep -qsF "thumbnail[$id] retry: Retry in" "$work/log/main.log"
}

# Prints the PID of the process running globespin on PATH, if any.
run_of() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    if [[ $(tr '\0' '\n' <"$cmdline" 2>/dev/null | tail -n 1) == "$1" ]]; then
      cmdline=${cmdline%/cmdline}
      echo "${cmdline#/proc/}"
      return
    fi
  done
  return 1
}

# Holds PATH: a run that starts while PATH.hold exists waits until it is
# killed, as a run on a stalled filesystem would; release lets the runs that
# start after it through (a run already waiting stays waiting).
hold() {
  cp "$repo/samples/taj-mahal.jpg" "$1"
  touch "$1.hold"
}
release() { rm "$1.hold"; }

# Usage: make_program NAME [ULIMIT_V_KB]
# Writes $work/NAME, which runs the program (under that address-space limit)
# on its file, its last argument, unless that file is held, or marked as one
# that kills its worker process: for PATH with a PATH.kill, each run adds a
# line to that file and kills the worker process that started it, as a run
# that drew the out-of-memory killer to it would.
make_program() {
  {
    cat <<'EOF'
#!/bin/sh
for path; do :; done
if [ -e "$path.hold" ]; then while :; do sleep 1; done; fi
if [ -e "$path.kill" ]; then echo run >>"$path.kill"; kill -KILL "$PPID"; exit 1; fi
EOF
    [[ -z ${2:-} ]] || echo "ulimit -v $2"
    printf 'exec "%s" "$@"\n' "$globespin"
  } >"$work/$1"
  chmod +x "$work/$1"
}

# Usage: check_done RUN_DIR PATH...
# Fails unless the run reports each PATH done and its GIF has 60 frames.
check_done() {
  local run=$1 path
  shift
  for path; do
    grep -qxF "0$tab$path${tab}generated image($path.thumbnail.gif)." \
      "$run/report.tsv" || fail "$path is not reported done"
    check_gif "$path.thumbnail.gif"
  done
}

log "checking which outcomes are retried (test_rules.py)"
timeout 60 /usr/bin/python3 "$recipe_dir/test_rules.py" >"$work/rules.log" 2>&1 ||
  { cat "$work/rules.log"; fail "test_rules.py failed"; }

log "starting redis-server and a worker"
phase_start
mkdir -p "$work/log"
redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no \
  --dir "$work" --logfile "$work/log/redis.log" &
started redis-server $!
disown
redis_up() { [[ $(timeout 5 redis-cli -h 127.0.0.1 ping 2>/dev/null) == PONG ]]; }
wait_until 15 "redis-server to answer" redis_up

# The first worker's runs are held to 10 MB of address space, where the
# program ends with "Out of memory.".
make_program lowmem-globespin 10000
make_program held-globespin
start_worker lowmem 2 GLOBESPIN="$work/lowmem-globespin" GLOBESPIN_RETRY_DELAY=1
phase_took start-up

held=$work/held
mkdir "$held"
hold "$held/lost with worker.jpg"
hold "$held/lost with process.jpg"
cp "$repo/samples/taj-mahal.jpg" "$held/retried.jpg"
printf '%s\n' "$held/lost with worker.jpg" "$held/retried.jpg" >"$work/held.txt"
recipe enqueue.py "$work/run-lost" "$work/held.txt"
wait_until 30 "a retry on the low-memory worker" \
  grep -qs 'Retry in' "$work/log/lowmem.log"
wait_until 30 "the held run" run_of "$held/lost with worker.jpg"
release "$held/lost with worker.jpg"
lowmem=${daemons[-1]#*:}
log "killing the low-memory worker and everything it started"
kill -KILL -- "-$lowmem"
unset 'daemons[-1]'
group_gone() { ! pgrep -g "$1" >/dev/null; }
wait_until 15 "the killed worker's processes to end" group_gone "$lowmem"
sleep "$GLOBESPIN_VISIBILITY_TIMEOUT"

log "starting another worker"
start_worker main 2 GLOBESPIN="$work/held-globespin" GLOBESPIN_RETRY_DELAY=1
killer="$held/kills its worker.jpg"
cp "$repo/samples/taj-mahal.jpg" "$killer"
: >"$killer.kill"
echo "$killer" >"$work/killer.txt"
recipe enqueue.py "$work/run-killer" "$work/killer.txt"
photos=$work/photos
make_batch "$photos"
log "running the batch: ${#batch_good[@]} panoramas and a damaged file," \
  "beside a file that kills its worker process"
phase_start
recipe enqueue.py "$work/run1" "${batch_inputs[@]}" 2>"$work/enqueue.err" ||
  { cat "$work/enqueue.err"; fail "enqueue.py failed"; }
recipe report.py --wait 60 "$work/run1"
phase_took batch
check_report "$work/run1" "$photos"
check_locked_named "$work/enqueue.err"
! retried "$work/run1" "$photos/$BATCH_CORRUPT_NAME" || fail "the damaged file was retried"
log "report, failed list and thumbnails checked; the unreadable folder was" \
  "named; the damaged file was not retried"

recipe report.py --wait 60 "$work/run-killer"
grep -qxF "lost$tab$killer${tab}worker process lost in each of 3 runs" \
  "$work/run-killer/report.tsv" ||
  fail "the file that kills its worker is not reported lost: $(cat "$work/run-killer/report.tsv")"
[[ $(<"$work/run-killer/failed.txt") == "$killer" ]] ||
  fail "the file that kills its worker is not listed as failed"
[[ $(wc -l <"$killer.kill") == 3 ]] ||
  fail "the file that kills its worker ran $(wc -l <"$killer.kill") times, not 3"
log "the file that kills its worker ran 3 times and was reported lost"

recipe report.py --wait 30 "$work/run-lost"
check_done "$work/run-lost" "$held/lost with worker.jpg" "$held/retried.jpg"
log "the killed worker's files were run by the new one"

path="$held/lost with process.jpg"
echo "$path" >"$work/process.txt"
recipe enqueue.py "$work/run-process" "$work/process.txt"
wait_until 30 "the held run" run_of "$path"
run=$(run_of "$path")
pool_process=$(awk '$1 == "PPid:" { print $2 }' "/proc/$run/status")
release "$path"
log "killing the worker process $pool_process that runs it"
kill -KILL "$pool_process"
run_gone() { [[ ! -e /proc/$1 || $(awk '{print $3}' "/proc/$1/stat") == Z ]]; }
wait_until 10 "the run to end with its worker process" run_gone "$run"
recipe report.py --wait 30 "$work/run-process"
check_done "$work/run-process" "$path"
log "the file was run again"

# A full disk: a 1 MB filesystem with no room for the thumbnail. Mounting
# it must not reach other namespaces, so this needs private mounts (not so
# in a chroot whose root is no mount point).
if [[ $(findmnt --noheadings --output PROPAGATION --target "$work" 2>/dev/null) == private ]]; then
  mkdir "$work/small"
  mount -t tmpfs -o size=1m tmpfs "$work/small"
  path="$work/small/full disk.jpg"
  cp "$repo/samples/taj-mahal.jpg" "$path"
  dd if=/dev/zero of="$work/small/filler" bs=64k status=none 2>/dev/null || true
  echo "$path" >"$work/full.txt"
  recipe enqueue.py "$work/run-full" "$work/full.txt"
  wait_until 30 "a retry on the full disk" retried "$work/run-full" "$path"
  log "retried on a full disk; making room"
  rm "$work/small/filler"
  recipe report.py --wait 30 "$work/run-full"
  check_done "$work/run-full" "$path"
  umount "$work/small"
  log "the file was run again once there was room"
else
  log "mounts are not private here: no full-disk check"
fi

log "stopping the worker and redis-server"
stop_daemons || fail "a daemon did not stop by itself"
log "stopped"
