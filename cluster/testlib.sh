# shellcheck shell=bash
# Shared by the engine tests in cluster/*/test.sh (sourced, not run).
#
# Each test runs as root in private network, PID and mount namespaces, so the
# daemons it starts are reachable on loopback only and die with the test even
# if it is killed; it still stops every daemon by its PID and checks that none
# is left. A test exits 0 when it passes, 1 when it fails and 77 when it
# cannot run here (the reason is printed).

# The batch every engine runs (see make_batch): copies of the sample
# panorama, one with a space in its name and one whose name is not UTF-8, and
# one damaged file that must be reported by name.
readonly BATCH_COPIES=19
readonly BATCH_SPACE_NAME="with space.jpg"
readonly BATCH_LATIN1_NAME=$'caf\xe9.jpg'
readonly BATCH_CORRUPT_NAME="corrupt.jpg"
readonly BATCH_CORRUPT_LINE="LoadImage Error."

# Runs a command as root without the right to read what its mode forbids,
# as the user who submits a batch: a folder of mode 000 is closed to it.
# shellcheck disable=SC2034,SC2054 # used by the tests; commas are setpriv's
readonly -a AS_SUBMITTER=(setpriv --bounding-set -dac_override,-dac_read_search
  --inh-caps -all --)

# Seconds since the test started, with millisecond resolution.
test_clock() {
  local now
  now=$(date +%s%N)
  printf '%d.%03d' $(((now - test_start_ns) / 1000000000)) \
    $(((now - test_start_ns) / 1000000 % 1000))
}

log() { printf '[%7ss] %s\n' "$(test_clock)" "$*"; }

# Usage: phase_start; ...; phase_took NAME
# Logs "NAME took S s" for the time since phase_start, in the form
# cluster/test.sh collects.
phase_start() { phase_start_ns=$(date +%s%N); }
phase_took() {
  local ms=$((($(date +%s%N) - phase_start_ns) / 1000000))
  log "$1 took $((ms / 1000)).$(printf %03d $((ms % 1000))) s"
}

fail() {
  log "FAIL: $*"
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# Usage: test_init NAME REQUIRED_COMMAND... -- "$@"
# Finds the program (first test argument, else $GLOBESPIN, else
# build/bin/globespin), checks the commands the test needs, then re-runs the
# test in fresh namespaces with the loopback interface up. Sets $globespin,
# $repo, $work (a temporary folder removed at the end) and $test_start_ns.
test_init() {
  local name=$1 cmd
  shift
  test_name=$name
  test_start_ns=${TEST_START_NS:-$(date +%s%N)}
  export TEST_START_NS=$test_start_ns
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # The recipes run in a UTF-8 locale, as a user's would, and must still
  # take names that are not UTF-8 as bytes.
  export LANG=C.UTF-8
  unset LC_ALL
  while [[ $1 != -- ]]; do
    command -v "$1" >/dev/null || skip "$name: '$1' is not installed"
    shift
  done
  shift
  globespin=${1:-${GLOBESPIN:-$repo/build/bin/globespin}}
  [[ $globespin == /* ]] || globespin=$PWD/$globespin
  [[ -x $globespin ]] || skip "$name: no program at $globespin (build it first)"
  export GLOBESPIN=$globespin

  if [[ -z ${CLUSTER_TEST_INNER:-} ]]; then
    [[ $(id -u) == 0 ]] || skip "$name: needs root for a private network namespace"
    for cmd in unshare mountpoint ip timeout gifsicle setpriv; do
      command -v "$cmd" >/dev/null || skip "$name: '$cmd' is not installed"
    done
    # The mounts' propagation stays as it is: in a chroot whose root is
    # not a mount point it cannot be changed.
    unshare --net --pid --mount --propagation unchanged --fork true 2>/dev/null ||
      skip "$name: cannot create network, PID and mount namespaces here"
    mountpoint -q /proc || skip "$name: /proc is not mounted"
    work=$(mktemp -d "${TMPDIR:-/tmp}/globespin-$name.XXXXXX")
    chmod 0755 "$work"
    # --kill-child: whatever stops unshare also ends every process of the
    # test's PID namespace; the folder is removed here in any case.
    CLUSTER_TEST_INNER=1 CLUSTER_TEST_WORK=$work unshare --net --pid --mount \
      --propagation unchanged --fork --kill-child bash "$0" "$globespin" &
    local inner=$! status
    # unshare ignores SIGTERM while it waits: pass it on to the test.
    trap 'kill -TERM $(cat "/proc/$inner/task/$inner/children") 2>/dev/null' \
      INT TERM HUP
    while wait "$inner"; status=$?; kill -0 "$inner" 2>/dev/null; do :; done
    rm -rf "$work"
    exit "$status"
  fi
  work=$CLUSTER_TEST_WORK
  # A /proc of the test's own PID namespace, seen by no other namespace.
  { mount --make-private /proc && mount -t proc proc /proc; } ||
    fail "cannot mount /proc for the test's PID namespace"
  ip link set lo up || fail "cannot bring up loopback"
  trap 'test_exit $?' EXIT
  trap 'exit 1' INT TERM HUP
}

# Cleanup registered by test_init: stops the daemons and says how it ended.
test_exit() {
  local status=$1
  trap - EXIT
  stop_daemons || status=1
  if ((status != 0)) && declare -F show_logs >/dev/null; then
    show_logs
  fi
  if ((status == 0)); then
    log "PASS: $test_name"
  else
    log "FAIL: $test_name"
  fi
  exit "$status"
}

# Usage: wait_until SECONDS DESCRIPTION COMMAND...
# Runs COMMAND every 0.2 s until it succeeds; fails the test after SECONDS.
wait_until() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$(($(date +%s) + limit))
  until "$@" >/dev/null; do
    (($(date +%s) < deadline)) || fail "gave up after ${limit}s waiting for $what"
    sleep 0.2
  done
}

# Usage: stop_pid NAME PID [SIGNAL]
# Sends SIGNAL (default TERM) and waits up to 15 s for the process to end,
# then kills it; returns 1 if it had to be killed.
stop_pid() {
  local name=$1 pid=$2 sig=${3:-TERM} i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null
  for ((i = 0; i < 75; i++)); do
    # A daemon that is not our child stays a zombie until PID 1 (this
    # test) reaps it, so look at its state rather than its existence.
    [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) =~ ^(Z|)$ ]] && return 0
    sleep 0.2
  done
  log "$name (pid $pid) did not stop on SIG$sig; killing it"
  kill -KILL "$pid" 2>/dev/null
  return 1
}

daemons=()

# Usage: started NAME PID
# Records a daemon for stop_daemons.
started() { daemons+=("$1:$2"); }

# Stops the recorded daemons by PID in reverse order of start, after the
# test's own before_stop if it has one; fails (returns 1) if one had to be
# killed or any other process is left.
stop_daemons() {
  local ok=0 i
  if ((${#daemons[@]})) && declare -F before_stop >/dev/null; then
    before_stop
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    stop_pid "${daemons[i]%%:*}" "${daemons[i]#*:}" || ok=1
  done
  daemons=()
  check_nothing_left || ok=1
  return "$ok"
}

# Prints the PIDs of live processes other than this test's own shell and its
# subshells, one a line: what stop_daemons must leave empty.
live_processes() {
  local stat pid state
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ state _ <"$stat" 2>/dev/null || continue
    [[ $state == Z || $pid == 1 || $pid == "$BASHPID" ]] && continue
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$(readlink /proc/1/exe)" &&
      $(tr '\0' ' ' <"/proc/$pid/cmdline") == "$(tr '\0' ' ' </proc/1/cmdline)" ]] &&
      continue
    echo "$pid"
  done
}

# Fails (returns 1, naming them) if any process but the test is left.
check_nothing_left() {
  local pids
  pids=$(live_processes)
  [[ -z $pids ]] && return 0
  log "left running:"
  for pid in $pids; do
    log "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
  return 1
}

# Usage: make_batch DIR
# Makes the batch, to be given to a recipe as the arguments in
# $batch_inputs: DIR, a symbolic link to the folder holding most of it, then
# two lists naming four more files, one without its final newline and one
# with CRLF line endings (the first names a file whose name is not UTF-8, and
# the second's own name is not UTF-8).
# DIR also has a subfolder, $batch_locked, that AS_SUBMITTER cannot read: a
# recipe must name it and go on. The good files, as the recipes name them,
# are listed in $batch_good.
make_batch() {
  local dir=$1 i
  mkdir -p "$dir.target" "$dir.listed"
  ln -s "$(basename "$dir").target" "$dir"
  batch_good=()
  for ((i = 1; i <= BATCH_COPIES; i++)); do
    batch_good+=("$dir/pano-$i.jpg")
  done
  batch_good+=("$dir/$BATCH_SPACE_NAME" "$dir/$BATCH_LATIN1_NAME")
  local lists=("$dir.listed/no-final-newline.txt" "$dir.listed/crlf-"$'\xe9'".txt")
  printf '%s\n%s' "$dir.listed/one.jpg" "$dir.listed/tw"$'\xf6'".jpg" >"${lists[0]}"
  printf '%s\r\n%s\r\n' "$dir.listed/three.jpg" "$dir.listed/four.jpg" >"${lists[1]}"
  # shellcheck disable=SC2034 # used by the tests
  batch_inputs=("$dir" "${lists[@]}")
  mapfile -t -O "${#batch_good[@]}" batch_good < <(
    tr -d '\r' <"${lists[0]}"
    echo
    tr -d '\r' <"${lists[1]}"
  )
  for i in "${batch_good[@]}"; do
    cp "$repo/samples/taj-mahal.jpg" "$i"
  done
  # The sample's headers followed by filler: no decoder can make a picture
  # of it.
  { head -c 600 "$repo/samples/taj-mahal.jpg"; printf 'x%.0s' {1..4000}; } \
    >"$dir/$BATCH_CORRUPT_NAME"
  batch_locked=$dir/locked
  mkdir "$batch_locked"
  cp "$repo/samples/taj-mahal.jpg" "$batch_locked/unseen.jpg"
  chmod 000 "$batch_locked"
}

# Usage: check_locked_named FILE
# Fails unless FILE (what a recipe wrote on standard error) names the folder
# it could not read.
check_locked_named() {
  LC_ALL=C grep -qF "$batch_locked" "$1" ||
    fail "the unreadable folder is not named: $(cat "$1")"
}

# Usage: check_gif FILE
# Fails unless FILE is a GIF that decodes to 60 frames.
check_gif() {
  local frames
  frames=$(gifsicle --info "$1" 2>&1 | sed -n '1s/.* \([0-9]*\) images\{0,1\}$/\1/p')
  [[ $frames == 60 ]] || fail "$1 does not decode to 60 frames: $(gifsicle --info "$1" 2>&1 | head -1)"
}

# Usage: check_report RUN_DIR DIR
# Checks RUN_DIR/report.tsv and RUN_DIR/failed.txt for the batch made by
# make_batch DIR: one line per file, every good file done with its GIF and
# named byte for byte, none from the unreadable folder, the damaged file
# failed by name with the program's line, and listed alone for a rerun.
check_report() {
  local run=$1 dir=$2 path lines tab=$'\t'
  local -x LC_ALL=C # names that are not UTF-8 match byte for byte
  [[ -f $run/report.tsv ]] || fail "no report in $run"
  lines=$(wc -l <"$run/report.tsv")
  ((lines == ${#batch_good[@]} + 1)) ||
    fail "report has $lines lines for $((${#batch_good[@]} + 1)) files"
  for path in "${batch_good[@]}"; do
    grep -qxF "0${tab}$path${tab}generated image($path.thumbnail.gif)." "$run/report.tsv" ||
      fail "no success line for $path in the report"
    check_gif "$path.thumbnail.gif"
  done
  grep -qxF "1${tab}$dir/$BATCH_CORRUPT_NAME${tab}$BATCH_CORRUPT_LINE" "$run/report.tsv" ||
    fail "the damaged file is not reported by name"
  [[ $(cat "$run/failed.txt") == "$dir/$BATCH_CORRUPT_NAME" ]] ||
    fail "failed list is not just the damaged file: $(cat "$run/failed.txt")"
  [[ ! -e $dir/$BATCH_CORRUPT_NAME.thumbnail.gif ]] ||
    fail "a thumbnail was written for the damaged file"
  [[ -z $(find "$dir/" "$dir.listed" -name '.globespin-*') ]] ||
    fail "temporary files left in $dir"
}
