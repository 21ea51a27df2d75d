"""One run of globespin and how to read its end; needs no Celery.

globespin_tasks runs the program through run_program and retries the runs
that is_transient says may succeed later; test_rules.py tests both.

File names are bytes and may not be UTF-8. They travel in the queue's JSON
messages as text made by as_text (UTF-8, each byte that is not part of a
character kept as a lone surrogate, which JSON escapes as \\udcXX) and are
turned back into the same bytes by as_bytes. The program's last line, which
holds the path on success, travels the same way.
"""

import ctypes
import os
import signal
import subprocess


def as_text(name):
    """The text form of a file name (bytes) for a JSON message."""
    return name.decode("utf-8", "surrogateescape")


def as_bytes(text):
    """The bytes of a file name or line carried as text by as_text."""
    return text.encode("utf-8", "surrogateescape")


# The program's closing lines (exit status 1) that say the machine, not the
# file, fell short: run on another machine or later, the file may well pass.
# A missing decoder plugin or a malformed GLOBESPIN_MAX_PIXELS or
# GLOBESPIN_MAX_DECODE_MB is how that machine was set up, not the file.
MACHINE_LINES = frozenset({
    "Out of memory.",
    "Too many open files.",
    "Image decoder plugin not found: reinstall globespin.",
    "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to 1099511627776 is "
    "needed.",
    "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 to 1048576 is "
    "needed.",
})
# The lines of a failed write (the GIF, and the WebP and PNG still a batch
# may also write): the machine's when its filesystem is (nearly) full, the
# file's (its folder cannot be written) otherwise.
OUTPUT_ERRORS = frozenset({
    "GIF anime output error.",
    "WebP anime output error.",
    "PNG poster output error.",
})

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_parent():
    # If the worker process dies mid-run, the run ends too rather than going
    # on beside the redelivered task. SIGTERM lets the program remove its
    # temporary file first.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def run_program(program, path, time_limit, kill_after):
    """Runs program on path (bytes); returns (exit status, last line).

    A run still going after time_limit seconds gets SIGTERM, on which the
    program removes its temporary file and ends, and SIGKILL kill_after
    seconds later if it has not ended; its status is then 124. A run killed
    by signal N has status 128+N; a program that cannot be started, 127. The
    line is the last one printed, tabs made spaces, as text (as_text).
    """
    try:
        run = subprocess.Popen([program, path], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT,
                               preexec_fn=_end_with_parent)
    except OSError as error:  # the program is missing or cannot run
        return 127, f"cannot run {program}: {error.strerror}"
    with run:
        try:
            output, _ = run.communicate(timeout=time_limit)
            status = run.returncode
        except subprocess.TimeoutExpired:
            run.terminate()
            try:
                output, _ = run.communicate(timeout=kill_after)
            except subprocess.TimeoutExpired:
                run.kill()
                output, _ = run.communicate()
            status = 124
    if status < 0:
        status = 128 - status
    lines = output.splitlines()
    return status, as_text(lines[-1].replace(b"\t", b" ")) if lines else \
        "(no output)"


def short_of_space(directory, min_free_bytes):
    """Whether the filesystem holding directory is full or nearly so."""
    try:
        fs = os.statvfs(directory)
    except OSError:
        return False
    return (fs.f_bavail * fs.f_frsize < min_free_bytes or
            (fs.f_files > 0 and fs.f_favail == 0))


def is_transient(status, line, path, min_free_bytes):
    """Whether a run of path (bytes) may succeed if tried again later.

    The program ends with status 0 or 1 and a line of its own. Of its
    failures, those of MACHINE_LINES are the machine's, and OUTPUT_ERRORS are
    when the output's filesystem has less than min_free_bytes or no inode
    left; its other lines ("LoadImage Error.", the size limits, "Image
    processing error.") and an output error with space to spare (a folder it
    may not write, a read-only mount) would fail the same way again. Any
    other end (killed by a signal or past the time limit, the program
    missing) is the machine's.
    """
    if status == 0:
        return False
    if status != 1:
        return True
    if line in MACHINE_LINES:
        return True
    if line in OUTPUT_ERRORS:
        return short_of_space(os.path.dirname(os.path.abspath(path)),
                              min_free_bytes)
    return False
