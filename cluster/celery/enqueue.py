#!/usr/bin/python3
"""Queues globespin tasks, one per file, for the workers of globespin_tasks.

    enqueue.py [--skip-done] [--name GLOB]... RUN_DIR LIST_OR_DIR...

A LIST is a file with one path a line ("-" for standard input); a DIR is
searched for files (with --name, only those matching GLOB; otherwise every
file but thumbnails). Paths are made absolute: the workers must see them at
the same place. With --skip-done, files whose thumbnail is newer than the
file are left out. RUN_DIR/tasks.tsv gets the task id and path of each file,
for report.py.
"""

import argparse
import fnmatch
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import globespin_tasks  # noqa: E402


def _paths_in(source, names):
    if os.path.isdir(source):
        for folder, _, files in os.walk(source):
            for name in sorted(files):
                if (any(fnmatch.fnmatch(name, glob) for glob in names) if names
                        else not name.endswith(".thumbnail.gif")):
                    yield os.path.join(folder, name)
        return
    with (sys.stdin if source == "-" else open(source)) as listing:
        for line in listing:
            if line.rstrip("\n"):
                yield line.rstrip("\n")


def _is_done(path):
    try:
        return (os.stat(path + ".thumbnail.gif").st_mtime_ns >
                os.stat(path).st_mtime_ns)
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run_dir")
    parser.add_argument("sources", nargs="+", metavar="LIST_OR_DIR")
    parser.add_argument("--skip-done", action="store_true",
                        help="leave out files whose thumbnail is newer")
    parser.add_argument("--name", action="append", default=[],
                        help="in a DIR, take only files matching GLOB")
    args = parser.parse_args()

    os.makedirs(args.run_dir, exist_ok=True)
    tasks_file = os.path.join(args.run_dir, "tasks.tsv")
    if os.path.exists(tasks_file):
        sys.exit(f"enqueue.py: {args.run_dir} already holds a run")
    queued = skipped = 0
    task = globespin_tasks.thumbnail
    with open(tasks_file, "w") as tasks, \
            globespin_tasks.app.producer_or_acquire() as producer:
        for source in args.sources:
            for path in _paths_in(source, args.name):
                path = os.path.abspath(path)
                if "\n" in path:
                    print(f"enqueue.py: left out a name holding a newline: "
                          f"{path!r}", file=sys.stderr)
                    continue
                if args.skip_done and _is_done(path):
                    skipped += 1
                    continue
                result = task.apply_async((path,), producer=producer)
                tasks.write(f"{result.id}\t{path}\n")
                queued += 1
    print(f"queued {queued} files ({skipped} already done) for the workers;"
          f" report.py {args.run_dir} gathers the outcomes")


if __name__ == "__main__":
    main()
