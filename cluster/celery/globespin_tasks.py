"""Celery task that makes the thumbnail of one panorama with globespin.

Start workers on every machine that sees the panoramas at the same paths:

    GLOBESPIN_BROKER=redis://HOST:6379/0 /usr/bin/python3 -m celery \\
        --workdir /path/to/cluster/celery -A globespin_tasks worker \\
        --concurrency "$(nproc)" --hostname "globespin@%h"

and queue files with enqueue.py; report.py gathers the outcomes.

Each task runs the program on one path and returns {"path", "status",
"line", "attempts"}: the exit status (124 when the run passed its time limit,
128+N when it died of signal N) and the last line it printed. A run that
failed because of the machine rather than the file is retried later, on any
worker (see `is_transient`); after the last retry its outcome is returned like
any other.

A message is acknowledged only when its task has ended (acks_late). If the
process running it dies (the kernel's out-of-memory killer, a kill -9), the
message goes back to the queue at once (reject_on_worker_lost); if the whole
worker or its machine is lost, Redis hands it out again once the visibility
timeout has passed since it was taken. Either way a file may run twice, which
is harmless: the thumbnail is replaced whole.

Settings, from the environment of the worker (and of enqueue.py and
report.py, which import this module):
  GLOBESPIN_BROKER     Redis URL of the queue (redis://127.0.0.1:6379/0)
  GLOBESPIN_BACKEND    Redis URL for the outcomes (the broker's)
  GLOBESPIN            the program (globespin, found on PATH)
  GLOBESPIN_TIME_LIMIT seconds one run may take (600)
  GLOBESPIN_RETRIES    retries of a transient failure (5)
  GLOBESPIN_RETRY_DELAY seconds before the first retry, doubled each time (30)
  GLOBESPIN_MIN_FREE_MB below this free space at the output, a failed write
                       counts as a full disk (64)
  GLOBESPIN_VISIBILITY_TIMEOUT seconds before a task taken by a lost worker
                       is handed out again (3600; keep it above the longest
                       run plus the longest retry delay)
"""

import ctypes
import os
import signal
import subprocess

from celery import Celery


def _setting(name, default):
    return type(default)(os.environ.get(name, default))


BROKER = _setting("GLOBESPIN_BROKER", "redis://127.0.0.1:6379/0")
PROGRAM = _setting("GLOBESPIN", "globespin")
TIME_LIMIT = _setting("GLOBESPIN_TIME_LIMIT", 600)
RETRIES = _setting("GLOBESPIN_RETRIES", 5)
RETRY_DELAY = _setting("GLOBESPIN_RETRY_DELAY", 30.0)
MIN_FREE_BYTES = _setting("GLOBESPIN_MIN_FREE_MB", 64) << 20
QUEUE = "globespin"

app = Celery("globespin", broker=BROKER,
             backend=_setting("GLOBESPIN_BACKEND", BROKER))
app.conf.update(
    task_default_queue=QUEUE,
    task_acks_late=True,
    task_reject_on_worker_lost=True,
    # One message per worker process at a time: a long run does not hold
    # back files that another worker could take.
    worker_prefetch_multiplier=1,
    broker_transport_options={
        "visibility_timeout": _setting("GLOBESPIN_VISIBILITY_TIMEOUT", 3600)},
    result_expires=7 * 24 * 3600,
    task_serializer="json",
    result_serializer="json",
    accept_content=["json"],
)

# The program's closing lines when the machine, not the file, was short.
OUT_OF_MEMORY = "Out of memory."
OUTPUT_ERROR = "GIF anime output error."

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # If the worker process is killed mid-run, the run ends too rather than
    # going on beside the retried task.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def run_program(path):
    """Runs the program on path; returns (exit status, last output line)."""
    try:
        run = subprocess.run([PROGRAM, path], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=TIME_LIMIT, preexec_fn=_die_with_parent,
                             check=False)
        status, output = run.returncode, run.stdout
    except subprocess.TimeoutExpired as timed_out:
        status, output = 124, timed_out.output or b""
    except OSError as error:  # the program is missing or cannot run
        return 127, f"cannot run {PROGRAM}: {error.strerror}"
    if status < 0:
        status = 128 - status
    lines = output.decode("utf-8", "replace").splitlines()
    return status, lines[-1].replace("\t", " ") if lines else "(no output)"


def short_of_space(directory):
    """Whether the filesystem holding directory is full or nearly so."""
    try:
        fs = os.statvfs(directory)
    except OSError:
        return False
    return (fs.f_bavail * fs.f_frsize < MIN_FREE_BYTES or
            (fs.f_files > 0 and fs.f_favail == 0))


def is_transient(status, line, path):
    """Whether a run may succeed if tried again later.

    The program ends with status 0 or 1 and a line of its own. Of its
    failures, "Out of memory." is the machine's, and "GIF anime output
    error." is when the output's filesystem is (nearly) full; its other
    lines ("LoadImage Error.", the size limits, "Image processing error.")
    and an output error with space to spare (a folder it may not write, a
    read-only mount) would fail the same way again. Any other end (killed by
    a signal or the time limit, the program missing) is the machine's.
    """
    if status == 0:
        return False
    if status != 1:
        return True
    if line == OUT_OF_MEMORY:
        return True
    if line == OUTPUT_ERROR:
        return short_of_space(os.path.dirname(os.path.abspath(path)))
    return False


@app.task(bind=True, name="globespin.thumbnail", max_retries=RETRIES)
def thumbnail(self, path):
    status, line = run_program(path)
    if is_transient(status, line, path) and self.request.retries < RETRIES:
        raise self.retry(countdown=RETRY_DELAY * 2**self.request.retries)
    return {"path": path, "status": status, "line": line,
            "attempts": self.request.retries + 1}
