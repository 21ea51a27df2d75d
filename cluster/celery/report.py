#!/usr/bin/python3
"""Gathers the outcomes of a run queued by enqueue.py.

    report.py [--wait SECONDS] RUN_DIR

Writes RUN_DIR/report.tsv, one line per file of RUN_DIR/tasks.tsv in the
same order: EXIT_STATUS, PATH and the program's closing line, separated by
tabs, the path byte for byte as it was queued; a file whose task has not
ended has status "-" and the line "pending", and one whose runs took their
worker process down each time has status "lost". RUN_DIR/failed.txt lists
the files without a thumbnail (failed, lost or pending), ready to be queued
again. Prints a summary, also kept in RUN_DIR/summary.txt. With --wait,
first waits up to SECONDS for every task to end. Exits 0 when every task has
ended, 1 otherwise.
"""

import argparse
import os
import sys
import time

# This folder, and the one above it with globespin_run.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.join(_HERE, os.pardir)]
import globespin_run  # noqa: E402
import globespin_tasks  # noqa: E402

CHUNK = 10000


def _gather(ids, outcomes):
    """Adds to outcomes the results of the ids that have ended."""
    backend = globespin_tasks.app.backend
    pending = [i for i in ids if i not in outcomes]
    for start in range(0, len(pending), CHUNK):
        chunk = pending[start:start + CHUNK]
        for task_id, meta in backend.get_many(chunk, interval=0,
                                              max_iterations=1):
            outcomes[task_id] = meta


def _line(path, meta):
    """The report line (bytes) of path (bytes) from its task's outcome."""
    if meta is None:
        return b"-\t" + path + b"\tpending"
    result = meta["result"]
    if meta["status"] == "SUCCESS":
        status, line = str(result["status"]), result["line"]
    else:  # the task itself broke (not the program): say how
        status, line = "error", f"{meta['status']}: {result}"
    return (status.encode() + b"\t" + path + b"\t" +
            globespin_run.as_bytes(line.replace("\n", " ")))


def _write(path, lines):
    with open(path + ".new", "wb") as out:
        out.writelines(line + b"\n" for line in lines)
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run_dir")
    parser.add_argument("--wait", type=float, default=0, metavar="SECONDS")
    args = parser.parse_args()

    with open(os.path.join(args.run_dir, "tasks.tsv"), "rb") as tasks:
        entries = [line.removesuffix(b"\n").split(b"\t", 1)
                   for line in tasks]
    ids = [task_id.decode() for task_id, _ in entries]
    outcomes = {}
    deadline = time.monotonic() + args.wait
    _gather(ids, outcomes)
    while len(outcomes) < len(ids) and time.monotonic() < deadline:
        time.sleep(0.5)
        _gather(ids, outcomes)

    report = [_line(path, outcomes.get(task_id))
              for task_id, (_, path) in zip(ids, entries)]
    failed = [path for (_, path), line in zip(entries, report)
              if not line.startswith(b"0\t")]
    counts = {"done": len(entries) - len(failed)}
    counts["pending"] = len(ids) - len(outcomes)
    counts["failed"] = len(failed) - counts["pending"]
    summary = (f"{len(entries)} files: {counts['done']} done, "
               f"{counts['failed']} failed, {counts['pending']} pending")
    _write(os.path.join(args.run_dir, "report.tsv"), report)
    _write(os.path.join(args.run_dir, "failed.txt"), failed)
    _write(os.path.join(args.run_dir, "summary.txt"), [summary.encode()])
    print(summary)
    sys.exit(0 if counts["pending"] == 0 else 1)


if __name__ == "__main__":
    main()
