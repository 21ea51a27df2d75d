#!/usr/bin/python3
"""Gathers the outcomes of a run queued by enqueue.py.

    report.py [--wait SECONDS] RUN_DIR

Writes RUN_DIR/report.tsv, one line per file of RUN_DIR/tasks.tsv in the
same order: EXIT_STATUS, PATH and the program's last line, separated by
tabs; a file whose task has not ended has status "-" and the line "pending".
RUN_DIR/failed.txt lists the files without a thumbnail (failed or pending),
ready to be queued again. Prints a summary, also kept in RUN_DIR/summary.txt.
With --wait, first waits up to SECONDS for every task to end. Exits 0 when
every task has ended, 1 otherwise.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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
    if meta is None:
        return f"-\t{path}\tpending"
    result = meta["result"]
    if meta["status"] == "SUCCESS":
        return f"{result['status']}\t{path}\t{result['line']}"
    # The task itself broke (not the program): say how.
    return f"error\t{path}\t{meta['status']}: {result}"


def _write(path, lines):
    with open(path + ".new", "w") as out:
        out.writelines(line + "\n" for line in lines)
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run_dir")
    parser.add_argument("--wait", type=float, default=0, metavar="SECONDS")
    args = parser.parse_args()

    with open(os.path.join(args.run_dir, "tasks.tsv")) as tasks:
        entries = [line.rstrip("\n").split("\t", 1) for line in tasks]
    ids = [task_id for task_id, _ in entries]
    outcomes = {}
    deadline = time.monotonic() + args.wait
    _gather(ids, outcomes)
    while len(outcomes) < len(ids) and time.monotonic() < deadline:
        time.sleep(0.5)
        _gather(ids, outcomes)

    report = [_line(path, outcomes.get(task_id)) for task_id, path in entries]
    failed = [path for (_, path), line in zip(entries, report)
              if not line.startswith("0\t")]
    counts = {"done": len(entries) - len(failed)}
    counts["pending"] = len(ids) - len(outcomes)
    counts["failed"] = len(failed) - counts["pending"]
    summary = (f"{len(entries)} files: {counts['done']} done, "
               f"{counts['failed']} failed, {counts['pending']} pending")
    _write(os.path.join(args.run_dir, "report.tsv"), report)
    _write(os.path.join(args.run_dir, "failed.txt"), failed)
    _write(os.path.join(args.run_dir, "summary.txt"), [summary])
    print(summary)
    sys.exit(0 if counts["pending"] == 0 else 1)


if __name__ == "__main__":
    main()
