#!/usr/bin/python3
"""Which outcomes of a run globespin_tasks retries, and how it reads them.

Run by test.sh; needs no broker.
"""

import os
import stat
import tempfile
import unittest
from unittest import mock

import globespin_tasks as tasks

MB = 1 << 20


def _statvfs(free_bytes, free_inodes=1000):
    fs = mock.Mock(f_frsize=4096, f_files=100000, f_favail=free_inodes)
    fs.f_bavail = free_bytes // 4096
    return fs


class TransientTest(unittest.TestCase):
    def test_table(self):
        plenty, full = _statvfs(10 * 1024 * MB), _statvfs(MB)
        no_inodes = _statvfs(10 * 1024 * MB, free_inodes=0)
        cases = [
            # status, last line, filesystem of the output, retried
            (0, "generated image(a.jpg.thumbnail.gif).", plenty, False),
            (1, "LoadImage Error.", full, False),
            (1, "Image too small: at least 4x4 pixels are needed.", full,
             False),
            (1, "Image too large: at most 2^30 pixels are supported.", full,
             False),
            (1, "Image processing error.", full, False),
            (1, "Out of memory.", plenty, True),
            (1, "GIF anime output error.", full, True),
            (1, "GIF anime output error.", no_inodes, True),
            (1, "GIF anime output error.", plenty, False),
            (137, "12/60 done.", plenty, True),
            (124, "40/60 done.", plenty, True),
            (127, "cannot run globespin: No such file or directory", plenty,
             True),
        ]
        for status, line, fs, retried in cases:
            with self.subTest(status=status, line=line), \
                    mock.patch.object(tasks.os, "statvfs", return_value=fs):
                self.assertEqual(
                    tasks.is_transient(status, line, "/data/a.jpg"), retried)


class RunProgramTest(unittest.TestCase):
    """The status and line the task reports for each way a run can end."""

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
        with mock.patch.multiple(tasks, PROGRAM=program,
                                 TIME_LIMIT=time_limit):
            return tasks.run_program("/data/a b.jpg")

    def test_table(self):
        cases = [
            ('echo banner; echo "generated image($1.thumbnail.gif)."',
             (0, "generated image(/data/a b.jpg.thumbnail.gif).")),
            ("echo banner; echo 'LoadImage Error.'; exit 1",
             (1, "LoadImage Error.")),
            ("echo '7/60 done.'; kill -9 $$", (137, "7/60 done.")),
            ("exit 1", (1, "(no output)")),
            ("printf 'a\\tb\\n'; exit 1", (1, "a b")),
        ]
        for body, outcome in cases:
            with self.subTest(body=body):
                self.assertEqual(self.run_with(self.program(body)), outcome)

    def test_time_limit(self):
        program = self.program("echo '3/60 done.'; exec sleep 30")
        self.assertEqual(self.run_with(program, time_limit=0.5),
                         (124, "3/60 done."))

    def test_missing_program(self):
        status, line = self.run_with("/nonexistent/globespin")
        self.assertEqual(status, 127)
        self.assertIn("cannot run /nonexistent/globespin", line)


if __name__ == "__main__":
    unittest.main()
