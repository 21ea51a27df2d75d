#!/usr/bin/python3
"""Queues globespin tasks, one per file, for the workers of globespin_tasks.

    enqueue.py [--skip-done] [--name GLOB]... RUN_DIR LIST_OR_DIR...

A LIST is a file with one path a line ("-" for standard input; a carriage
return ending a line is dropped); a DIR is searched for files (with --name,
only those matching GLOB; otherwise every file but thumbnails), and a folder
in it that cannot be read is named on standard error and left out. Paths are
bytes, taken as they are whatever their encoding, and made absolute: the
workers must see them at the same place. With --skip-done, files whose
thumbnail is newer than the file are left out, judged as the program's
--skip-existing does (globespin_run.is_up_to_date). RUN_DIR/tasks.tsv gets
the task id and path of each file, for report.py.
"""

import argparse
import fnmatch
import os
import sys

# This folder, and the one above it with globespin_run.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.join(_HERE, os.pardir)]
import globespin_run  # noqa: E402
import globespin_tasks  # noqa: E402


def _say(stream, *parts):
    """Writes parts as one line on stream, byte for byte: bytes as they are,
    text as the bytes it was decoded from (os.fsencode)."""
    stream.flush()
    stream.buffer.write(b"".join(
        os.fsencode(part) if isinstance(part, str) else part
        for part in parts) + b"\n")
    stream.buffer.flush()


def _warn(*parts):
    _say(sys.stderr, b"enqueue.py: ", *parts)


def _unreadable(error):
    _warn("cannot search ", error.filename, ": ", error.strerror,
          "; its files are left out")


def _paths_in(source, names):
    """The paths (bytes) in source: a folder's files or a list's lines."""
    if os.path.isdir(source):
        for folder, _, files in os.walk(source, onerror=_unreadable):
            for name in sorted(files):
                if (any(fnmatch.fnmatch(name, glob) for glob in names) if names
                        else not name.endswith(b".thumbnail.gif")):
                    yield os.path.join(folder, name)
        return
    listing = sys.stdin.buffer if source == b"-" else open(source, "rb")
    with listing:
        for line in listing:
            line = line.removesuffix(b"\n").removesuffix(b"\r")
            if line:
                yield line


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run_dir")
    parser.add_argument("sources", nargs="+", metavar="LIST_OR_DIR")
    parser.add_argument("--skip-done", action="store_true",
                        help="leave out files whose thumbnail is newer")
    parser.add_argument("--name", action="append", default=[],
                        help="in a DIR, take only files matching GLOB")
    args = parser.parse_args()
    # The arguments as the bytes they were given as.
    names = [os.fsencode(glob) for glob in args.name]

    os.makedirs(args.run_dir, exist_ok=True)
    tasks_file = os.path.join(args.run_dir, "tasks.tsv")
    if os.path.exists(tasks_file):
        _warn(args.run_dir, " already holds a run")
        sys.exit(1)
    queued = skipped = 0
    task = globespin_tasks.thumbnail
    with open(tasks_file, "wb") as tasks, \
            globespin_tasks.app.producer_or_acquire() as producer:
        for source in args.sources:
            for path in _paths_in(os.fsencode(source), names):
                path = os.path.abspath(path)
                if b"\n" in path:
                    _warn("left out a name holding a newline: ",
                          repr(path)[2:-1])
                    continue
                if args.skip_done and globespin_run.is_up_to_date(path):
                    skipped += 1
                    continue
                result = task.apply_async((globespin_run.as_text(path),),
                                          producer=producer)
                tasks.write(result.id.encode() + b"\t" + path + b"\n")
                queued += 1
    _say(sys.stdout, f"queued {queued} files ({skipped} already done) for "
         f"the workers; report.py {args.run_dir} gathers the outcomes")


if __name__ == "__main__":
    main()
