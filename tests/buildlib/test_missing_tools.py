"""A command a minimal Debian lacks ends a script with one line naming its package, not a traceback."""

import os
import subprocess
import sys
import tempfile
import unittest

import buildlib


class MissingTools(unittest.TestCase):
    """A command that a minimal Debian lacks, started by code that imports buildlib (every entry point does)."""

    def child(self, code: str) -> subprocess.CompletedProcess:
        scripts = os.path.dirname(os.path.dirname(os.path.abspath(buildlib.__file__)))
        with tempfile.TemporaryDirectory() as empty:  # a PATH on which no command is found
            return subprocess.run([sys.executable, "-c", f"import os, subprocess, buildlib\n{code}"],
                                  env=dict(os.environ, PATH=empty, PYTHONPATH=scripts), capture_output=True,
                                  text=True, timeout=60)

    def test_is_one_line_naming_its_package(self):
        cases = [
            ("through subprocess", "subprocess.run(['git', 'status'])",
             "FAIL: git is not installed: its Debian package is git (apt-get install git)\n"),
            ("through check_output", "subprocess.check_output(['mount', '--make-rprivate', '/'])",
             "FAIL: mount is not installed: its Debian package is mount (apt-get install mount)\n"),
            ("by its path", "subprocess.run(['/usr/bin/zonepoint-none/xz', '-9'])",
             "FAIL: xz is not installed: its Debian package is xz-utils (apt-get install xz-utils)\n"),
            ("of no package known here", "subprocess.run(['zonepoint-no-such-tool'])",
             "FAIL: zonepoint-no-such-tool is not installed (no command of that name on PATH)\n"),
        ]
        for name, code, said in cases:
            with self.subTest(name):
                proc = self.child(code)
                self.assertEqual((proc.returncode, proc.stderr), (1, said))

    def test_any_other_error_keeps_its_traceback(self):
        cases = [("a missing file", "open('/zonepoint-no-such-file')", "FileNotFoundError"),
                 ("another error", "raise ValueError('mount')", "ValueError: mount")]
        for name, code, said in cases:
            with self.subTest(name):
                proc = self.child(code)
                self.assertEqual(proc.returncode, 1)
                self.assertIn("Traceback (most recent call last)", proc.stderr)
                self.assertIn(said, proc.stderr)
                self.assertNotIn("FAIL:", proc.stderr)
