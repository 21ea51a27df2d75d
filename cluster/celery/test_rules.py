#!/usr/bin/python3
"""Which outcomes of a run the Celery recipe retries, and how it reads them.

Tests globespin_run, which needs neither Celery nor a broker: run by CTest
(tests/CMakeLists.txt) and by test.sh.
"""

import json
import os
import re
import stat
import tempfile
import unittest
from unittest import mock

import globespin_run as runs

MB = 1 << 20
MIN_FREE = 64 * MB
# The program's outcome table, where this file sits in the source tree.
MAIN_CPP = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "..", "app", "main.cpp")


def _statvfs(free_bytes, free_inodes=1000):
    fs = mock.Mock(f_frsize=4096, f_files=100000, f_favail=free_inodes)
    fs.f_bavail = free_bytes // 4096
    return fs


PLENTY = _statvfs(10 * 1024 * MB)
FULL = _statvfs(MB)
NO_INODES = _statvfs(10 * 1024 * MB, free_inodes=0)

# Each of the program's closing lines with its status, and the other ways a
# run can end: whether the run is retried, given the filesystem that holds
# the output.
RULES = [
    # status, last line, filesystem of the output, retried
    (0, "generated image(a.jpg.thumbnail.gif).", PLENTY, False),
    (0, "Usage: globespin filename", PLENTY, False),
    (1, "LoadImage Error.", FULL, False),
    (1, "Image too small: at least 4x4 pixels are needed.", FULL, False),
    (1, "Image too large: more than 268435456 pixels (set "
     "GLOBESPIN_MAX_PIXELS to raise the limit).", FULL, False),
    (1, "Image data too short for its declared size.", FULL, False),
    (1, "Image needs more than 48 MB to decode (set GLOBESPIN_MAX_DECODE_MB "
     "to raise the limit).", FULL, False),
    (1, "Image processing error.", FULL, False),
    (1, "Image decoder plugin not found: reinstall globespin.", PLENTY, True),
    (1, "Out of memory.", PLENTY, True),
    (1, "Too many open files.", PLENTY, True),
    (1, "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to "
     "1099511627776 is needed.", PLENTY, True),
    (1, "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 to 1048576 is "
     "needed.", PLENTY, True),
    (1, "GIF anime output error.", FULL, True),
    (1, "GIF anime output error.", NO_INODES, True),
    (1, "GIF anime output error.", PLENTY, False),
    (1, "WebP anime output error.", FULL, True),
    (1, "PNG poster output error.", PLENTY, False),
    (137, "12/60 done.", PLENTY, True),
    (124, "40/60 done.", PLENTY, True),
    (143, "(no output)", PLENTY, True),
    (127, "cannot run globespin: No such file or directory", PLENTY, True),
]


def _program_lines(source):
    """(status, regex) of each closing line in app/main.cpp's table."""
    table = re.search(r"kOutcomeLines\[\] = \{(.*?)\n\};", source, re.S)
    entries = re.findall(
        r'\{\w+::\w+,\s*((?:"(?:[^"\\]|\\.)*"\s*)+),\s*'
        r'(?:"\w+",\s*)?(\d+)\}',
        table.group(1) if table else "")
    lines = []
    for literals, status in entries:
        text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
        text = text.removesuffix("\\n")
        pattern = ".+".join(re.escape(part) for part in text.split("%s"))
        lines.append((int(status), pattern))
    return lines


class TransientTest(unittest.TestCase):
    def test_rules(self):
        for status, line, fs, retried in RULES:
            with self.subTest(status=status, line=line), \
                    mock.patch.object(runs.os, "statvfs", return_value=fs):
                self.assertEqual(
                    runs.is_transient(status, line, b"/data/a.jpg", MIN_FREE),
                    retried)

    @unittest.skipUnless(os.path.exists(MAIN_CPP), "no app/main.cpp here")
    def test_every_program_line_has_a_rule(self):
        with open(MAIN_CPP) as source:
            lines = _program_lines(source.read())
        self.assertGreater(len(lines), 5, "the outcome table was not found")
        for status, pattern in lines:
            with self.subTest(line=pattern):
                self.assertTrue(
                    any(status == s and re.fullmatch(pattern, line)
                        for s, line, _, _ in RULES),
                    "the program prints a line the rules do not cover")


class RunProgramTest(unittest.TestCase):
    """The status and line the task reports for each way a run can end."""

    # Not UTF-8, with a space: the program gets these bytes, and the line
    # that names them comes back as the same bytes.
    PATH = b"/data/caf\xe9 b.jpg"

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def program(self, body):
        path = os.path.join(self.folder.name, "program")
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def run_with(self, program, time_limit=10):
        # The path as it travels in a JSON message.
        path = runs.as_bytes(json.loads(json.dumps(runs.as_text(self.PATH))))
        status, line = runs.run_program(program, path, time_limit, 0.5)
        return status, runs.as_bytes(line)

    def test_ends(self):
        cases = [
            ('echo banner; echo "generated image($1.thumbnail.gif)."',
             (0, b"generated image(" + self.PATH + b".thumbnail.gif).")),
            ("echo banner; echo 'LoadImage Error.'; exit 1",
             (1, b"LoadImage Error.")),
            ("echo '7/60 done.'; kill -9 $$", (137, b"7/60 done.")),
            ("exit 1", (1, b"(no output)")),
            ("printf 'a\\tb\\n'; exit 1", (1, b"a b")),
        ]
        for body, outcome in cases:
            with self.subTest(body=body):
                self.assertEqual(self.run_with(self.program(body)), outcome)

    def test_time_limit(self):
        # SIGTERM first, which the program answers by cleaning up; SIGKILL
        # only if it is still there after the grace.
        cases = [
            ("trap 'kill $!; echo removed; exit 143' TERM; echo '3/60 done.';"
             " sleep 30 >/dev/null & wait", (124, b"removed")),
            ("trap '' TERM; echo '3/60 done.'; exec sleep 30",
             (124, b"3/60 done.")),
        ]
        for body, outcome in cases:
            with self.subTest(body=body):
                self.assertEqual(
                    self.run_with(self.program(body), time_limit=0.5), outcome)

    def test_missing_program(self):
        status, line = self.run_with("/nonexistent/globespin")
        self.assertEqual(status, 127)
        self.assertIn(b"cannot run /nonexistent/globespin", line)


if __name__ == "__main__":
    unittest.main()
