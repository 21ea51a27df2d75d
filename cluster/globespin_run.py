#!/usr/bin/python3
"""Runs globespin for the cluster recipes and reads how each file ended.

The program tells how each file ended in its JSON records (globespin
--json: one object a line, README "JSON records"); read_record turns one
into an Outcome, and this module reads nothing else of what the program
prints. Only the fields path, path_bytes, status, code and line are read;
any other field is ignored, and a code not known here counts as a failure
of the file's, which a retry would not mend.

  run_one      runs the program on one file, in a process of its own under
               a time limit (the Celery task);
  run_batch    runs a list as one batch of the program (-j, --files-from,
               --skip-existing), then each file it left without a record
               alone (a Slurm array task: see main, below);
  is_transient says whether a failed run may succeed if tried again.

Needs only Python's standard library. Run as a script, it is the Slurm
array task's runner (main).

File names are bytes and may not be UTF-8. They travel in the queue's JSON
messages as text made by as_text (UTF-8, each byte that is not part of a
character kept as a lone surrogate, which JSON escapes as \\udcXX) and are
turned back into the same bytes by as_bytes. The closing line, which holds
the path on success, travels the same way.
"""

import argparse
import concurrent.futures
import ctypes
import json
import math
import os
import selectors
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from typing import NamedTuple, Optional


def as_text(name):
    """The text form of a file name (bytes) for a JSON message."""
    return name.decode("utf-8", "surrogateescape")


def as_bytes(text):
    """The bytes of a file name or line carried as text by as_text."""
    return text.encode("utf-8", "surrogateescape")


# What each code of a record says of the file. DONE and SKIPPED end well.
# MACHINE_CODES say that the machine, not the file, fell short: run on
# another machine or later, the file may well pass (a missing decoder
# plugin or a malformed GLOBESPIN_MAX_PIXELS or GLOBESPIN_MAX_DECODE_MB is
# how that machine was set up). OUTPUT_CODES are a failed write: the
# machine's when its filesystem is (nearly) full, the file's (its folder
# cannot be written) otherwise. FILE_CODES would fail the same way again.
DONE = "generated"
SKIPPED = "skipped"
MACHINE_CODES = frozenset({
    "out_of_memory",
    "too_many_open_files",
    "no_decoder",
    "bad_max_pixels",
    "bad_max_decode_mb",
})
OUTPUT_CODES = frozenset({
    "gif_output_error",
    "webp_output_error",
    "avif_output_error",
    "poster_output_error",
})
FILE_CODES = frozenset({
    "unreadable",
    "too_small",
    "too_large",
    "too_short",
    "over_budget",
    "processing_error",
    "gif_over_max_bytes",
})
KNOWN_CODES = frozenset({DONE, SKIPPED}) | MACHINE_CODES | OUTPUT_CODES | \
    FILE_CODES

# The exit status of a run stopped at its time limit, as timeout(1) gives.
TIMED_OUT = 124
# The most files one batch runs at once (globespin's -j).
MAX_JOBS = 1024


class Outcome(NamedTuple):
    """How the run of one file ended.

    status is the exit status the program gives the file (0 done or
    skipped, 1 failed), 124 when the run passed its time limit, 128+N when
    it died of signal N and 127 when the program could not be started; it
    is never 0 for a failure (a code not known here, or no record).
    code is the record's code, None when the run ended without a record.
    line is the program's closing line for the file, byte for byte, or,
    without a record, how the run ended; it holds no tab and no newline.
    """
    path: bytes
    status: int
    code: Optional[str]
    line: bytes


def _one_line(line):
    line = line.replace(b"\t", b" ").replace(b"\r", b" ").replace(b"\n", b" ")
    return line or b"(no output)"


def read_record(text):
    """The Outcome in one line (bytes) of the program's JSON output.

    Returns None if the line is not a record. The path is the one given to
    the program, byte for byte (path_bytes when it is not UTF-8), and so is
    the path in the closing line. A record whose code is not one of
    KNOWN_CODES is a failure: its status is 1 if it says 0.
    """
    try:
        record = json.loads(text)
        shown, status, code, line = (record["path"], record["status"],
                                     record["code"], record["line"])
        if not (isinstance(shown, str) and isinstance(code, str) and
                isinstance(line, str) and type(status) is int):
            return None
        line = line.encode("utf-8", "surrogatepass")
        if "path_bytes" in record:
            path = bytes.fromhex(record["path_bytes"])
            # The line holds the path as the record shows it, bytes that
            # are not UTF-8 made U+FFFD, which no line of the program's own
            # holds otherwise.
            if shown:
                line = line.replace(shown.encode("utf-8", "surrogatepass"),
                                    path)
        else:
            path = shown.encode("utf-8")
    except (ValueError, KeyError, TypeError):
        return None
    if code not in (DONE, SKIPPED) and status == 0:
        status = 1
    return Outcome(path, status, code, _one_line(line))


def _ended(path, status, printed=b""):
    """The Outcome of a run that ended without its record."""
    if status < 0:  # killed by a signal
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "unknown"
        return Outcome(path, 128 - status, None,
                       f"killed by signal {-status} ({name})".encode())
    lines = [line for line in printed.splitlines() if line.strip()]
    return Outcome(path, status or 1, None,
                   _one_line(lines[-1] if lines else b""))


def _timed_out(path, time_limit):
    return Outcome(path, TIMED_OUT, None,
                   f"passed the time limit of {time_limit:g} s".encode())


def _cannot_run(path, program, error):
    return Outcome(path, 127, None,
                   f"cannot run {program}: {error.strerror}".encode())


_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_parent():
    # If the process that started the run dies, the run ends too rather than
    # going on beside its replacement. SIGTERM lets the program remove its
    # temporary files first.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def run_one(program, path, time_limit, kill_after, skip_existing=False,
            end_with_parent=True):
    """Runs program on path (bytes) alone; returns its Outcome.

    The command is PROGRAM --json [--skip-existing] -- PATH. A run still
    going after time_limit seconds gets SIGTERM, on which the program
    removes its temporary file and ends, and SIGKILL kill_after seconds
    later if it has not ended. With end_with_parent, the run gets SIGTERM
    when the thread that started it ends: for a caller with one thread only
    (the way the process is started is not safe beside other threads).
    """
    command = [program, "--json"] + (["--skip-existing"] if skip_existing
                                     else []) + ["--", path]
    try:
        run = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=_end_with_parent if end_with_parent else None)
    except OSError as error:  # the program is missing or cannot run
        return _cannot_run(path, program, error)
    timed_out = False
    with run:
        try:
            output, errors = run.communicate(
                timeout=None if math.isinf(time_limit) else time_limit)
        except subprocess.TimeoutExpired:
            timed_out = True
            run.terminate()
            try:
                output, errors = run.communicate(timeout=kill_after)
            except subprocess.TimeoutExpired:
                run.kill()
                output, errors = run.communicate()
    for line in reversed(output.splitlines()):
        outcome = read_record(line)
        if outcome:
            return outcome._replace(path=path)
    if timed_out:
        return _timed_out(path, time_limit)
    return _ended(path, run.returncode, errors + b"\n" + output)


def _read_batch(run, time_limit, kill_after, take):
    """Reads a batch's records until it ends and passes each to take.

    take(outcome) returns whether the outcome was one of the batch's files.
    When no file has ended for time_limit seconds, each file the batch is
    running has run for that long (a worker takes its next file as its last
    one ends): the batch gets SIGTERM, and SIGKILL kill_after seconds later.
    Returns whether it was stopped so.
    """
    stopped = False
    deadline = time.monotonic() + time_limit  # math.inf: no limit
    pending = b""
    with selectors.DefaultSelector() as selector:
        selector.register(run.stdout, selectors.EVENT_READ)
        while True:
            wait = None if deadline in (None, math.inf) else \
                deadline - time.monotonic()
            if wait is not None and wait <= 0:
                if stopped:
                    run.kill()
                    deadline = None
                else:
                    stopped = True
                    run.terminate()
                    deadline = time.monotonic() + kill_after
                continue
            if not selector.select(wait):
                continue
            data = os.read(run.stdout.fileno(), 1 << 16)
            *lines, pending = (pending + data).split(b"\n")
            if not data:  # the end: a last line may lack its newline
                lines.append(pending)
            for line in lines:
                if take(read_record(line)) and not stopped:
                    deadline = time.monotonic() + time_limit
            if not data:
                break
    run.wait()
    return stopped


def run_batch(program, paths, jobs, time_limit, kill_after, on_outcome,
              skip_existing=False, say=lambda message: None):
    """Runs paths (bytes) as one batch, calling on_outcome as each ends.

    The command is PROGRAM --json --jobs JOBS [--skip-existing] --files-from
    -, the paths on its standard input; a path given more than once is run
    once and has one Outcome. If the batch ends before every file has its
    record (the program missing, a run that took the batch down, a batch
    stopped because no file ended for time_limit seconds, a list it
    refused), the files without one are run again alone (run_one), jobs at
    once, so that each ends with an Outcome of its own. on_outcome is called
    from one thread at a time; say(message) tells why files are run again.
    """
    order = list(dict.fromkeys(paths))
    left = set(order)
    jobs = max(1, min(jobs, MAX_JOBS))
    lock = threading.Lock()

    def take(outcome):
        with lock:
            if outcome is None or outcome.path not in left:
                return False
            left.discard(outcome.path)
            on_outcome(outcome)
            return True

    command = [program, "--json", "--jobs", str(jobs)] + (
        ["--skip-existing"] if skip_existing else []) + ["--files-from", "-"]
    with tempfile.TemporaryFile() as listing, \
            tempfile.TemporaryFile() as errors:
        listing.write(b"".join(path + b"\0" for path in order))
        listing.seek(0)
        try:
            run = subprocess.Popen(command, stdin=listing,
                                   stdout=subprocess.PIPE, stderr=errors,
                                   preexec_fn=_end_with_parent)
        except OSError as error:
            why = f"cannot run {program}: {error.strerror}"
        else:
            with run:
                stopped = _read_batch(run, time_limit, kill_after, take)
            errors.seek(0)
            last = errors.read().strip().splitlines()[-1:]
            if stopped:
                why = f"no file ended in {time_limit:g} s: stopped"
            elif run.returncode < 0:
                why = f"killed by signal {-run.returncode}"
            else:
                why = f"status {run.returncode}"
            if last:
                why += ": " + last[0].decode("utf-8", "replace")
    rest = [path for path in order if path in left]
    if not rest:
        return
    say(f"the batch ended ({why}); running alone the {len(rest)} of its "
        f"{len(order)} files left without a record")

    def run_alone(path):
        take(run_one(program, path, time_limit, kill_after, skip_existing,
                     end_with_parent=False))

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        # list: a run that raised raises here.
        list(pool.map(run_alone, rest))


def short_of_space(directory, min_free_bytes):
    """Whether the filesystem holding directory is full or nearly so."""
    try:
        fs = os.statvfs(directory)
    except OSError:
        return False
    return (fs.f_bavail * fs.f_frsize < min_free_bytes or
            (fs.f_files > 0 and fs.f_favail == 0))


def is_transient(outcome, min_free_bytes):
    """Whether a run that ended with outcome may succeed if tried again.

    A record with one of MACHINE_CODES is the machine's, and one of
    OUTPUT_CODES when the output's filesystem has less than min_free_bytes
    or no inode left; the other failures (FILE_CODES, an output error with
    space to spare, a code not known here) would fail the same way again.
    A run that ended without a record (killed by a signal or past the time
    limit, the program missing or refusing its command line) is the
    machine's.
    """
    if outcome.code is None:
        return True
    if outcome.status == 0:
        return False
    if outcome.code in MACHINE_CODES:
        return True
    if outcome.code in OUTPUT_CODES:
        return short_of_space(os.path.dirname(os.path.abspath(outcome.path)),
                              min_free_bytes)
    return False


def is_up_to_date(path):
    """Whether path's thumbnail is a regular file modified after it, as the
    program's --skip-existing judges (for a producer that leaves such files
    out rather than queue them)."""
    try:
        output = os.lstat(path + b".thumbnail.gif")
        return (stat.S_ISREG(output.st_mode) and
                output.st_mtime_ns > os.stat(path).st_mtime_ns)
    except OSError:
        return False


def status_line(outcome):
    """The status line of a Slurm array task: STATUS, PATH and LINE
    separated by tabs, or "skip", PATH and "thumbnail newer than input"."""
    if outcome.status == 0 and outcome.code == SKIPPED:
        return b"skip\t" + outcome.path + b"\tthumbnail newer than input\n"
    return (str(outcome.status).encode() + b"\t" + outcome.path + b"\t" +
            outcome.line + b"\n")


def _seconds(text):
    """A time limit as timeout(1) takes it: seconds, or a number followed
    by s, m, h or d; 0 is no limit."""
    scale = {"s": 1, "m": 60, "h": 3600, "d": 86400}.get(text[-1:], None)
    seconds = float(text[:-1] if scale else text) * (scale or 1)
    if not 0 <= seconds < math.inf:
        raise ValueError(text)
    return seconds or math.inf


def main():
    """A Slurm array task's runner (cluster/slurm/globespin-array.sh)."""
    parser = argparse.ArgumentParser(
        description="Runs the paths on standard input (one a line) as one "
        "globespin batch and writes each file's status line on standard "
        "output as it ends.")
    parser.add_argument("program")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--time-limit", type=_seconds, default=600)
    parser.add_argument("--kill-after", type=_seconds, default=10)
    parser.add_argument("--skip-existing", action="store_true")
    args = parser.parse_args()
    paths = [line.removesuffix(b"\n") for line in sys.stdin.buffer]

    def write(outcome):
        # One write per line: the lines of a task run again (requeued) are
        # appended whole to the same file.
        os.write(sys.stdout.fileno(), status_line(outcome))

    def say(message):
        print(f"globespin_run.py: {message}", file=sys.stderr, flush=True)

    run_batch(args.program, [path for path in paths if path],
              args.jobs, args.time_limit, args.kill_after, write,
              skip_existing=args.skip_existing, say=say)


if __name__ == "__main__":
    main()
