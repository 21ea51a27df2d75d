"""Celery task that makes the thumbnail of one panorama with globespin.

Start workers on every machine that sees the panoramas at the same paths:

    GLOBESPIN_BROKER=redis://HOST:6379/0 /usr/bin/python3 -m celery \\
        --workdir /path/to/cluster/celery -A globespin_tasks worker \\
        --concurrency "$(nproc)" --hostname "globespin@%h"

and queue files with enqueue.py; report.py gathers the outcomes.

Each task runs the program on one path (globespin --json -- PATH, see
globespin_run.run_one) and returns {"path", "status", "code", "line",
"attempts"} from the file's JSON record: the exit status (124 when the run
passed its time limit, 128+N when it died of signal N), the record's code
(None when the run ended without a record) and the program's closing line
(or, without a record, how the run ended). A run that failed because of the
machine rather than the file is retried later, on any worker (see
globespin_run.is_transient); after the last retry its outcome is returned
like any other. The path and line are text as globespin_run.as_text makes
them, turned back into the file name's bytes by as_bytes.

A message is acknowledged only when its task has ended (acks_late). If the
process running it dies (the kernel's out-of-memory killer, a kill -9), the
message goes back to the queue at once (reject_on_worker_lost); if the whole
worker or its machine is lost, Redis hands it out again once the visibility
timeout has passed since it was taken. Either way a file may run twice, which
is harmless: the thumbnail is replaced whole. A file whose runs take their
worker process down each time would come back forever: after
GLOBESPIN_LOST_RUNS such runs it is not run again but returned with status
"lost".

Settings, from the environment of the worker (and of enqueue.py and
report.py, which import this module):
  GLOBESPIN_BROKER     Redis URL of the queue (redis://127.0.0.1:6379/0)
  GLOBESPIN_BACKEND    Redis URL for the outcomes (the broker's)
  GLOBESPIN            the program (globespin, found on PATH)
  GLOBESPIN_TIME_LIMIT seconds one run may take before it gets SIGTERM (600)
  GLOBESPIN_KILL_AFTER seconds from that SIGTERM to SIGKILL (10)
  GLOBESPIN_RETRIES    retries of a transient failure (5)
  GLOBESPIN_RETRY_DELAY seconds before the first retry, doubled each time (30)
  GLOBESPIN_LOST_RUNS  runs of one file that may end with their worker
                       process lost before the file is reported as such (3)
  GLOBESPIN_MIN_FREE_MB below this free space at the output, a failed write
                       counts as a full disk (64)
  GLOBESPIN_VISIBILITY_TIMEOUT seconds before a task taken by a lost worker
                       is handed out again (3600; keep it above the longest
                       run plus the longest retry delay)
"""

import os
import sys

from celery import Celery

# globespin_run is shared with the Slurm recipe, one folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir))
import globespin_run as runs  # noqa: E402


def _setting(name, default):
    return type(default)(os.environ.get(name, default))


BROKER = _setting("GLOBESPIN_BROKER", "redis://127.0.0.1:6379/0")
PROGRAM = _setting("GLOBESPIN", "globespin")
TIME_LIMIT = _setting("GLOBESPIN_TIME_LIMIT", 600.0)
KILL_AFTER = _setting("GLOBESPIN_KILL_AFTER", 10.0)
RETRIES = _setting("GLOBESPIN_RETRIES", 5)
RETRY_DELAY = _setting("GLOBESPIN_RETRY_DELAY", 30.0)
LOST_RUNS = _setting("GLOBESPIN_LOST_RUNS", 3)
MIN_FREE_BYTES = _setting("GLOBESPIN_MIN_FREE_MB", 64) << 20
QUEUE = "globespin"
RESULT_EXPIRES = 7 * 24 * 3600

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
    result_expires=RESULT_EXPIRES,
    # JSON escapes the lone surrogates of a name that is not UTF-8 (see
    # globespin_run.as_text), so the name comes back byte for byte.
    task_serializer="json",
    result_serializer="json",
    accept_content=["json"],
)


def _outcome(path, status, code, line, attempts):
    return {"path": path, "status": status, "code": code, "line": line,
            "attempts": attempts}


@app.task(bind=True, name="globespin.thumbnail", max_retries=RETRIES)
def thumbnail(self, path):
    # Counts, in the outcomes' Redis, the runs of this task that began and
    # never ended: their worker process was lost with them.
    redis = self.backend.client
    begun = f"globespin-begun:{self.request.id}"
    lost = redis.incr(begun) - 1
    redis.expire(begun, RESULT_EXPIRES)
    attempts = self.request.retries + 1
    if lost >= LOST_RUNS:
        redis.delete(begun)
        return _outcome(path, "lost", None,
                        f"worker process lost in each of {lost} runs",
                        attempts)
    outcome = runs.run_one(PROGRAM, runs.as_bytes(path), TIME_LIMIT,
                           KILL_AFTER)
    redis.delete(begun)
    if (runs.is_transient(outcome, MIN_FREE_BYTES) and
            self.request.retries < RETRIES):
        raise self.retry(countdown=RETRY_DELAY * 2**self.request.retries)
    return _outcome(path, outcome.status, outcome.code,
                    runs.as_text(outcome.line), attempts)
