"""The archives found in apt source files, and the source lines a release's roots are made from."""

import contextlib
import io
import os
import tempfile
import unittest

from buildlib import sources
from buildlib.host import Failed

DEB822 = """Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://deb.debian.org/debian-security/
Suites: bookworm-security
Components: main
"""
ONE_LINE = """# deb http://commented.example/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://ftp.example.org/debian/ bookworm main
deb-src http://src.example.org/debian bookworm main
deb http://security.example.org/debian-security bookworm-security main
"""


def etc(files: dict) -> str:
    """An /etc/apt of FILES (path: text) in a scratch folder."""
    top = tempfile.mkdtemp()
    os.makedirs(os.path.join(top, "sources.list.d"))
    for path, text in files.items():
        with open(os.path.join(top, path), "w") as f:
            f.write(text)
    return top


class Archives(unittest.TestCase):
    def test_each_format(self):
        cases = [  # text, archive, one-line format, wanted
            (DEB822, "debian", False, ["http://deb.debian.org/debian"]),
            (DEB822, "debian-security", False, ["http://deb.debian.org/debian-security"]),
            (ONE_LINE, "debian", True, ["http://ftp.example.org/debian"]),
            (ONE_LINE, "debian-security", True, ["http://security.example.org/debian-security"]),
            ("URIs: http://a.example/debian http://b.example/debian\n", "debian", False, []),
            ("URIs: http://deb.example/ubuntu\n", "debian", False, []),
        ]
        for text, archive, one_line, wanted in cases:
            with self.subTest(archive=archive, text=text[:40]):
                self.assertEqual(sources.archives_in(text, archive, one_line), wanted)


class Release(unittest.TestCase):
    def lines(self, files: dict, release: str = "trixie") -> tuple:
        note = io.StringIO()
        with contextlib.redirect_stderr(note):
            return sources.sources(release, etc(files)), note.getvalue()

    def test_deb822_files_before_sources_list(self):
        got, note = self.lines({"sources.list.d/debian.sources": DEB822, "sources.list": ONE_LINE})
        self.assertEqual(got, ["deb http://deb.debian.org/debian trixie main",
                               "deb http://deb.debian.org/debian trixie-updates main",
                               "deb http://deb.debian.org/debian-security trixie-security main"])
        self.assertEqual(note, "")

    def test_sources_list_alone(self):
        got, _ = self.lines({"sources.list": ONE_LINE}, "bookworm")
        self.assertEqual(got, ["deb http://ftp.example.org/debian bookworm main",
                               "deb http://ftp.example.org/debian bookworm-updates main",
                               "deb http://security.example.org/debian-security bookworm-security main"])

    def test_no_security_archive_is_said(self):
        got, note = self.lines({"sources.list": "deb http://ftp.example.org/debian bookworm main\n"})
        self.assertEqual(got, ["deb http://ftp.example.org/debian trixie main",
                               "deb http://ftp.example.org/debian trixie-updates main"])
        self.assertIn("no security archive", note)

    def test_no_mirror_fails(self):
        with self.assertRaises(Failed) as failed:
            sources.mirror(etc({"sources.list": "deb http://security.example.org/debian-security x main\n"}))
        self.assertIn("no Debian mirror", failed.exception.why)


if __name__ == "__main__":
    unittest.main()
