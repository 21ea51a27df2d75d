#!/usr/bin/python3
"""How the cluster recipes run globespin and read how each file ended.

Tests cluster/globespin_run.py, which needs neither Celery, Slurm nor a
broker: which outcomes the Celery recipe retries, how a JSON record is read,
and how a run alone (the Celery task) and a batch with its runs alone (a
Slurm array task) end, against stand-ins for the program. Run by CTest
(tests/CMakeLists.txt) and by test.sh.
"""

import json
import os
import re
import signal
import stat
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
import globespin_run as runs  # noqa: E402
from globespin_run import Outcome  # noqa: E402

MB = 1 << 20
MIN_FREE = 64 * MB
# The codes the program documents, where this file sits in the source tree.
README = os.path.join(HERE, os.pardir, os.pardir, "README.md")


def _statvfs(free_bytes, free_inodes=1000):
    fs = mock.Mock(f_frsize=4096, f_files=100000, f_favail=free_inodes)
    fs.f_bavail = free_bytes // 4096
    return fs


PLENTY = _statvfs(10 * 1024 * MB)
FULL = _statvfs(MB)
NO_INODES = _statvfs(10 * 1024 * MB, free_inodes=0)

# Each code a record can hold, and the ways a run can end without one:
# whether the run is retried, given the filesystem that holds the output.
RULES = [
    # status, code (None: no record), filesystem of the output, retried
    (0, "generated", FULL, False),
    (0, "skipped", FULL, False),
    (1, "unreadable", FULL, False),
    (1, "too_small", FULL, False),
    (1, "too_large", FULL, False),
    (1, "too_short", FULL, False),
    (1, "over_budget", FULL, False),
    (1, "processing_error", FULL, False),
    (1, "gif_over_max_bytes", FULL, False),
    (1, "no_decoder", PLENTY, True),
    (1, "out_of_memory", PLENTY, True),
    (1, "too_many_open_files", PLENTY, True),
    (1, "bad_max_pixels", PLENTY, True),
    (1, "bad_max_decode_mb", PLENTY, True),
    (1, "gif_output_error", FULL, True),
    (1, "gif_output_error", NO_INODES, True),
    (1, "gif_output_error", PLENTY, False),
    (1, "webp_output_error", FULL, True),
    (1, "webp_output_error", PLENTY, False),
    (1, "avif_output_error", FULL, True),
    (1, "avif_output_error", PLENTY, False),
    (1, "poster_output_error", FULL, True),
    (1, "poster_output_error", PLENTY, False),
    # A code these rules do not know is a failure of the file's.
    (1, "a_code_yet_to_come", FULL, False),
    (137, None, PLENTY, True),
    (124, None, PLENTY, True),
    (143, None, PLENTY, True),
    (127, None, PLENTY, True),
    (2, None, PLENTY, True),  # a program that refused its command line
    (1, None, PLENTY, True),
]


def _documented_codes(text):
    """The codes listed in the README's table of JSON record fields."""
    row = re.search(r"^\| `code` \|(.*)\|$", text, re.M)
    return set(re.findall(r"`(\w+)`", row.group(1))) if row else set()


class TransientTest(unittest.TestCase):
    def test_rules(self):
        for status, code, fs, retried in RULES:
            outcome = Outcome(b"/data/a.jpg", status, code, b"a line")
            with self.subTest(status=status, code=code), \
                    mock.patch.object(runs.os, "statvfs", return_value=fs):
                self.assertEqual(runs.is_transient(outcome, MIN_FREE),
                                 retried)

    @unittest.skipUnless(os.path.exists(README), "no README.md here")
    def test_every_documented_code_has_a_rule(self):
        with open(README, encoding="utf-8") as readme:
            documented = _documented_codes(readme.read())
        self.assertGreater(len(documented), 5,
                           "the README's list of codes was not found")
        self.assertEqual(documented, runs.KNOWN_CODES)
        self.assertLessEqual(documented, {code for _, code, _, _ in RULES})


# Not UTF-8, with a space: the program gets these bytes, and the line that
# names them comes back as the same bytes.
LATIN1 = b"/data/caf\xe9 b.jpg"


def _record(path, status, code, line, **more):
    """A record as the program writes it, of path (bytes)."""
    try:
        fields = {"path": path.decode()}
    except UnicodeDecodeError:
        fields = {"path": path.decode("utf-8", "replace"),
                  "path_bytes": path.hex()}
    shown = fields["path"]
    fields.update(status=status, code=code, line=line.replace("%s", shown))
    fields.update(more)
    return json.dumps(fields).encode()


class RecordTest(unittest.TestCase):
    """The Outcome each line of the program's JSON output gives."""

    def test_records(self):
        cases = [
            # Two records the program wrote, as they are.
            (b'{"path":"a.jpg","status":0,"code":"generated","line":'
             b'"generated image(a.jpg.thumbnail.gif).","outputs":'
             b'["a.jpg.thumbnail.gif"],"bytes":302395,"milliseconds":94.1}',
             Outcome(b"a.jpg", 0, "generated",
                     b"generated image(a.jpg.thumbnail.gif).")),
            (b'{"path":"caf\\ufffd.jpg","path_bytes":"636166e92e6a7067",'
             b'"status":0,"code":"generated","line":"generated image(caf'
             b'\\ufffd.jpg.thumbnail.gif).","outputs":["caf\\ufffd.jpg.'
             b'thumbnail.gif"],"bytes":302395,"milliseconds":112.9}',
             Outcome(b"caf\xe9.jpg", 0, "generated",
                     b"generated image(caf\xe9.jpg.thumbnail.gif).")),
            # Several outputs, each named by the path's bytes.
            (_record(LATIN1, 0, "generated", "generated image(%s.thumbnail"
                     ".gif) image(%s.thumbnail.webp)."),
             Outcome(LATIN1, 0, "generated", b"generated image(" + LATIN1 +
                     b".thumbnail.gif) image(" + LATIN1 +
                     b".thumbnail.webp).")),
            (_record(b"/d/b.jpg", 1, "unreadable", "LoadImage Error."),
             Outcome(b"/d/b.jpg", 1, "unreadable", b"LoadImage Error.")),
            (_record(b"s.jpg", 0, "skipped", "skipped: its outputs are up "
                     "to date."),
             Outcome(b"s.jpg", 0, "skipped",
                     b"skipped: its outputs are up to date.")),
            # Control characters, quotes and backslashes, escaped; a tab or
            # newline in the line becomes a space.
            (_record(b'q"\\\t\x01.jpg', 1, "out_of_memory",
                     "Out\tof\nmemory."),
             Outcome(b'q"\\\t\x01.jpg', 1, "out_of_memory",
                     b"Out of memory.")),
            # Fields not known here, of any kind, are ignored.
            (_record(b"r.jpg", 1, "too_short", "Image data too short.",
                     reason={"offset": [1, 2], "note": None}, extra=True),
             Outcome(b"r.jpg", 1, "too_short", b"Image data too short.")),
            # A code not known here is a failure, whatever status it has.
            (_record(b"n.jpg", 0, "generated_later", "something new."),
             Outcome(b"n.jpg", 1, "generated_later", b"something new.")),
            (_record(b"n.jpg", 1, "avif_output_error", ""),
             Outcome(b"n.jpg", 1, "avif_output_error", b"(no output)")),
            # Not records.
            (b"", None),
            (b"12/60 done.", None),
            (b"[1, 2]", None),
            (b'"a string"', None),
            (b'{"path":"a.jpg","status":0,"code":"generated"}', None),
            (b'{"path":"a.jpg","status":"0","code":"generated","line":""}',
             None),
            (b'{"path":"a.jpg","status":true,"code":"generated","line":""}',
             None),
            (b'{"path":"a.jpg","path_bytes":"zz","status":0,'
             b'"code":"generated","line":""}', None),
            (b'{"path":"\\udce9","status":0,"code":"generated","line":""}',
             None),
            (b'{"path":"a.jpg","status":0,"code":"generated","line":"x"',
             None),
            (b'\xff{"path":"a.jpg"}', None),
        ]
        for text, outcome in cases:
            with self.subTest(text=text):
                self.assertEqual(runs.read_record(text), outcome)

    def test_status_lines(self):
        cases = [
            (Outcome(LATIN1, 0, "generated", b"generated image(x)."),
             b"0\t" + LATIN1 + b"\tgenerated image(x).\n"),
            (Outcome(b"s.jpg", 0, "skipped", b"skipped: up to date."),
             b"skip\ts.jpg\tthumbnail newer than input\n"),
            (Outcome(b"b\t.jpg", 1, "unreadable", b"LoadImage Error."),
             b"1\tb\t.jpg\tLoadImage Error.\n"),
            (Outcome(b"k.jpg", 137, None, b"killed by signal 9 (SIGKILL)"),
             b"137\tk.jpg\tkilled by signal 9 (SIGKILL)\n"),
        ]
        for outcome, line in cases:
            with self.subTest(outcome=outcome):
                self.assertEqual(runs.status_line(outcome), line)


class UpToDateTest(unittest.TestCase):
    """enqueue.py --skip-done leaves out a file as --skip-existing skips it:
    only for a regular file at the thumbnail's path, newer than the file."""

    def test_thumbnails(self):
        cases = [
            # what is at the thumbnail's path, its age against the input's
            ("file", 10, True),
            ("file", -10, False),
            ("file", 0, False),
            ("none", 0, False),
            ("folder", 10, False),
            ("link to a newer file", 10, False),
        ]
        for kind, newer_by, done in cases:
            with self.subTest(kind=kind, newer_by=newer_by), \
                    tempfile.TemporaryDirectory() as folder:
                path = os.path.join(os.fsencode(folder), b"caf\xe9.jpg")
                output = path + b".thumbnail.gif"
                open(path, "wb").close()
                if kind == "file":
                    open(output, "wb").close()
                elif kind == "folder":
                    os.mkdir(output)
                elif kind.startswith("link"):
                    open(path + b".other", "wb").close()
                    os.utime(path + b".other", (1000 + newer_by,) * 2)
                    os.symlink(path + b".other", output)
                os.utime(path, (1000, 1000))
                if os.path.lexists(output):
                    os.utime(output, (1000 + newer_by,) * 2,
                             follow_symlinks=False)
                self.assertEqual(runs.is_up_to_date(path), done)

    def test_missing_input(self):
        self.assertFalse(runs.is_up_to_date(b"/nonexistent/a.jpg"))


class Programs(unittest.TestCase):
    """A folder for stand-ins of the program."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def program(self, text, name="program"):
        """Writes an executable script of text, each character as the byte
        of its code point (so that it may hold a name that is not UTF-8)."""
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as script:
            script.write(text.encode("latin-1"))
        os.chmod(path, stat.S_IRWXU)
        return path


class RunOneTest(Programs):
    """The Outcome of each way a run alone can end."""

    def run_with(self, body, time_limit=10, skip_existing=False):
        program = self.program("#!/bin/sh\n" + body + "\n")
        # The path as it travels in a JSON message.
        path = runs.as_bytes(json.loads(json.dumps(runs.as_text(LATIN1))))
        return runs.run_one(program, path, time_limit, 0.5, skip_existing)

    def test_ends(self):
        record = _record(LATIN1, 0, "generated",
                         "generated image(%s.thumbnail.gif).").decode()
        failed = _record(LATIN1, 1, "unreadable", "LoadImage Error.").decode()
        cases = [
            # The program gets --json, then the path after "--".
            (f'[ "$1 $2 $3" = "--json -- {LATIN1.decode("latin-1")}" ] || '
             f"exit 3; echo '{record}'",
             Outcome(LATIN1, 0, "generated", b"generated image(" + LATIN1 +
                     b".thumbnail.gif).")),
            (f"echo '{failed}'; exit 1",
             Outcome(LATIN1, 1, "unreadable", b"LoadImage Error.")),
            # Killed by a signal after its record: the record counts.
            (f"echo '{failed}'; kill -9 $$",
             Outcome(LATIN1, 1, "unreadable", b"LoadImage Error.")),
            ("kill -9 $$",
             Outcome(LATIN1, 137, None, b"killed by signal 9 (SIGKILL)")),
            ("exit 1", Outcome(LATIN1, 1, None, b"(no output)")),
            ("exit 0", Outcome(LATIN1, 1, None, b"(no output)")),
            # A program that does not take --json says so on stderr.
            ("echo \"globespin: unknown option '--json'\" >&2; exit 2",
             Outcome(LATIN1, 2, None,
                     b"globespin: unknown option '--json'")),
        ]
        for body, outcome in cases:
            with self.subTest(body=body):
                self.assertEqual(self.run_with(body), outcome)

    def test_skip_existing(self):
        body = ('[ "$2" = --skip-existing ] && echo \'' +
                _record(LATIN1, 0, "skipped", "skipped.").decode() + "'")
        self.assertEqual(self.run_with(body, skip_existing=True),
                         Outcome(LATIN1, 0, "skipped", b"skipped."))

    def test_time_limit(self):
        # SIGTERM first, which the program answers by cleaning up; SIGKILL
        # only if it is still there after the grace.
        passed = Outcome(LATIN1, 124, None,
                         b"passed the time limit of 0.5 s")
        cases = [
            ("trap 'kill $!; echo removed >&2; exit 143' TERM;"
             " sleep 30 >/dev/null & wait", passed),
            ("trap '' TERM; exec sleep 30", passed),
        ]
        for body, outcome in cases:
            with self.subTest(body=body):
                self.assertEqual(self.run_with(body, time_limit=0.5), outcome)

    def test_missing_program(self):
        outcome = runs.run_one("/nonexistent/globespin", b"a.jpg", 10, 1)
        self.assertEqual(outcome, Outcome(
            b"a.jpg", 127, None,
            b"cannot run /nonexistent/globespin: No such file or directory"))


# A stand-in for the program, for batches and runs alone: it logs each run's
# arguments and list, and a SIGTERM (on which the program removes its
# temporary files) when it gets one, then ends each file by what its name
# holds: "bad" unreadable, "crash" the process killed, "hang" no end, "new" a
# code not known to the recipes; any other is generated. A list that holds
# "refuse" is refused as a batch (status 2), as the program refuses two
# inputs with one output.
FAKE = textwrap.dedent("""\
    #!{python}
    import json, os, signal, sys, time
    args = [os.fsencode(a) for a in sys.argv[1:]]
    if b"--files-from" in args:
        paths = [p for p in sys.stdin.buffer.read().split(b"\\0") if p]
    else:
        paths = args[args.index(b"--") + 1:]
    def log(entry):
        with open({log!r}, "a") as out:
            out.write(json.dumps(entry) + "\\n")
    def terminated(*_):
        log({{"terminated": [p.hex() for p in paths]}})
        sys.exit(143)
    signal.signal(signal.SIGTERM, terminated)
    log({{"args": [a.hex() for a in args], "paths": [p.hex() for p in paths]}})
    if len(paths) > 1 and any(b"refuse" in p for p in paths):
        print("globespin: a and b would both write c", file=sys.stderr)
        sys.exit(2)
    failed = 0
    for path in paths:
        if b"crash" in path:
            os.kill(os.getpid(), signal.SIGKILL)
        if b"hang" in path:
            time.sleep(60)
        try:
            fields = {{"path": path.decode()}}
        except UnicodeDecodeError:
            fields = {{"path": path.decode("utf-8", "replace"),
                       "path_bytes": path.hex()}}
        shown = fields["path"]
        if b"bad" in path:
            fields.update(status=1, code="unreadable", line="LoadImage Error.")
        elif b"new" in path:
            fields.update(status=0, code="novel", line="new.", reason={{}})
        else:
            fields.update(status=0, code="generated",
                          line=f"generated image({{shown}}.thumbnail.gif).")
        fields.update(outputs=[], bytes=0, milliseconds=1.0)
        failed |= fields["status"]
        print(json.dumps(fields), flush=True)
    sys.exit(failed)
""")


def _generated(path):
    return Outcome(path, 0, "generated",
                   b"generated image(" + path + b".thumbnail.gif).")


class RunBatchTest(Programs):
    """A batch, and its files left without a record run alone."""

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.folder.name, "runs.log")
        self.fake = self.program(FAKE.format(python=sys.executable,
                                             log=self.log), "fake")

    def logged(self, key):
        """What the stand-in logged under key (hexadecimal lists), in
        order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            entries = [json.loads(line) for line in log]
        return [[bytes.fromhex(item) for item in entry[key]]
                for entry in entries if key in entry]

    def runs_logged(self):
        """(arguments, paths) of each run of the stand-in, in order."""
        return list(zip(self.logged("args"), self.logged("paths")))

    def run_batch(self, paths, program=None, time_limit=10, jobs=3,
                  skip_existing=False):
        outcomes, said = [], []
        runs.run_batch(program or self.fake, paths, jobs, time_limit, 0.5,
                       outcomes.append, skip_existing=skip_existing,
                       say=said.append)
        return outcomes, said

    def test_ends(self):
        good, bad, new = b"a.jpg", b"b bad.jpg", b"new.jpg"
        crash, hang, refuse = b"crash.jpg", b"hang.jpg", b"refuse.jpg"
        later = [b"c.jpg", LATIN1]
        cases = [
            # name, paths, time limit, outcomes (the batch's first, in
            # order), files run alone, runs that got SIGTERM
            ("every file ends in the batch, a path given twice once",
             [good, bad, LATIN1, good, new], 10,
             [_generated(good), Outcome(bad, 1, "unreadable",
                                        b"LoadImage Error."),
              _generated(LATIN1), Outcome(new, 1, "novel", b"new.")], [],
             []),
            ("a run takes the batch down: it and the rest run alone",
             [good, crash] + later, 10,
             [_generated(good),
              Outcome(crash, 137, None, b"killed by signal 9 (SIGKILL)")] +
             [_generated(path) for path in later], [crash] + later, []),
            ("no file ends in the time limit: the batch is stopped",
             [good, hang] + later, 0.5,
             [_generated(good),
              Outcome(hang, 124, None, b"passed the time limit of 0.5 s")] +
             [_generated(path) for path in later], [hang] + later,
             [[good, hang] + later, [hang]]),
            ("the batch refuses its list: every file runs alone",
             [good, refuse] + later, 10,
             [_generated(path) for path in [good, refuse] + later],
             [good, refuse] + later, []),
        ]
        for name, paths, time_limit, outcomes, alone, stopped in cases:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                got, said = self.run_batch(paths, time_limit=time_limit)
                batch_size = len(outcomes) - len(alone)
                self.assertEqual(got[:batch_size], outcomes[:batch_size])
                # Runs alone end in any order.
                self.assertCountEqual(got[batch_size:], outcomes[batch_size:])
                logged = self.runs_logged()
                self.assertEqual(logged[0], (
                    [b"--json", b"--jobs", b"3", b"--files-from", b"-"],
                    list(dict.fromkeys(paths))))
                self.assertCountEqual(
                    logged[1:],
                    [([b"--json", b"--", path], [path]) for path in alone])
                self.assertEqual(len(said), 1 if alone else 0)
                self.assertEqual(self.logged("terminated"), stopped)

    def test_options(self):
        # --skip-existing reaches the batch and the runs alone; -j is held
        # to what the program takes.
        self.run_batch([b"a.jpg", b"crash.jpg"], jobs=5000, skip_existing=True)
        self.assertEqual(
            [args for args, _ in self.runs_logged()],
            [[b"--json", b"--jobs", b"1024", b"--skip-existing",
              b"--files-from", b"-"],
             [b"--json", b"--skip-existing", b"--", b"crash.jpg"]])

    def test_missing_program(self):
        outcomes, said = self.run_batch([b"a.jpg", b"b.jpg"],
                                        program="/nonexistent/globespin")
        line = b"cannot run /nonexistent/globespin: No such file or directory"
        self.assertCountEqual(outcomes, [Outcome(b"a.jpg", 127, None, line),
                                         Outcome(b"b.jpg", 127, None, line)])
        self.assertEqual(len(said), 1)

    def test_says_how_the_batch_ended(self):
        outcomes, said = self.run_batch([b"crash.jpg"])
        self.assertEqual(outcomes, [Outcome(b"crash.jpg", 137, None,
                                            b"killed by signal 9 (SIGKILL)")])
        self.assertIn(f"killed by signal {int(signal.SIGKILL)}", said[0])


if __name__ == "__main__":
    unittest.main()
