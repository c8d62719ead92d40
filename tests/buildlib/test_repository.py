"""The apt repository's command line, its sources, which versions it keeps, and the keyring's version."""

import os
import unittest

from buildlib import keyring, repository

PACKAGES = os.path.join(repository.ROOT, "build/packages")
OUT = os.path.join(repository.ROOT, "build/repository")


class Repository(unittest.TestCase):
    def test_command_line(self):
        cases = [
            (["--key", "ABC"], (["ABC"], "http://zonepoint.lan:8000/", OUT, PACKAGES)),
            (["--url", "http://h/", "--key", "ABC"], (["ABC"], "http://h/", OUT, PACKAGES)),
            (["--key", "A", "--key", "B", "--out", "/r", "--packages", "/p"], (["A", "B"], "http://zonepoint.lan:8000/",
                                                                               "/r", "/p")),
        ]
        for argv, wanted in cases:
            with self.subTest(argv=argv):
                self.assertEqual(repository.options(argv), wanted)
        for argv in [[], ["--url", "http://h/"], ["--key"], ["--key", "ABC", "extra"], ["-k", "ABC"],
                     ["--key", "A", "--key", "A"], ["--key", "A", "--key", "B", "--key", "C"], ["--key", ""]]:
            with self.subTest(argv=argv), self.assertRaises(ValueError):
                repository.options(argv)

    def test_source_file_per_release(self):
        for release in ("bookworm", "trixie"):
            text = repository.source_file("http://h:8000/", release)
            self.assertIn(f"\nTypes: deb\nURIs: http://h:8000/\nSuites: {release}\nComponents: main\n", text)
            self.assertTrue(text.endswith("Signed-By: /usr/share/keyrings/zonepoint-archive-keyring.gpg\n"))

    def test_release_fields(self):
        self.assertIn("-oAPT::FTPArchive::Release::Codename=bookworm", repository.release_options("bookworm"))
        self.assertIn("-oAPT::FTPArchive::Release::Architectures=amd64 arm64 armhf",
                      repository.release_options("trixie"))

    def test_versions_of_pool_files(self):
        self.assertEqual(repository.version_of("zonepoint_1.0.0+3.gabc-2~deb13_armhf.deb"), "1.0.0+3.gabc-2~deb13")
        self.assertEqual(repository.version_of("zonepoint-dbgsym_1.0.0-1~deb12_amd64.deb"), "1.0.0-1~deb12")
        self.assertEqual(repository.version_of("zonepoint_1.0.0+3.gabc.orig.tar.xz"), "1.0.0+3.gabc")
        self.assertEqual(repository.release_of("zonepoint_1.0.0-1~deb12.debian.tar.xz"), "bookworm")
        self.assertEqual(repository.release_of("zonepoint_1.0.0.orig.tar.xz"), "")

    def test_three_newest_versions_kept(self):
        names = []
        for upstream in ("1.0.0+9.gaaa", "1.0.0+10.gbbb"):
            names.append(f"zonepoint_{upstream}.orig.tar.xz")
            for revision in (1, 2):
                for release in (12, 13):
                    names += [f"zonepoint_{upstream}-{revision}~deb{release}_amd64.deb",
                              f"zonepoint_{upstream}-{revision}~deb{release}.dsc"]
        files, versions = repository.kept_files(names, "trixie")
        # 10 sorts above 9 as a number, and the revisions within.
        self.assertEqual(versions, ["1.0.0+10.gbbb-2~deb13", "1.0.0+10.gbbb-1~deb13", "1.0.0+9.gaaa-2~deb13"])
        self.assertNotIn("zonepoint_1.0.0+9.gaaa-1~deb13_amd64.deb", files)
        self.assertIn("zonepoint_1.0.0+9.gaaa-2~deb13.dsc", files)
        self.assertIn("zonepoint_1.0.0+9.gaaa.orig.tar.xz", files)
        self.assertFalse([name for name in files if "deb12" in name])
        files, versions = repository.kept_files(names[:1] + names[1:5:2], "trixie", count=3)
        self.assertEqual(files, ["zonepoint_1.0.0+9.gaaa-1~deb13_amd64.deb", "zonepoint_1.0.0+9.gaaa.orig.tar.xz"])


class Keyring(unittest.TestCase):
    def test_version_rises_only_when_the_keys_change(self):
        self.assertEqual(keyring.next_version({}, ["A"]), 1)
        self.assertEqual(keyring.next_version({"keys": ["A"], "version": 1}, ["A"]), 1)
        self.assertEqual(keyring.next_version({"keys": ["A"], "version": 1}, ["B", "A"]), 2)
        self.assertEqual(keyring.next_version({"keys": ["A", "B"], "version": 2}, ["B", "A"]), 2)
        self.assertEqual(keyring.next_version({"keys": ["A", "B"], "version": 2}, ["B"]), 3)

    def test_control(self):
        text = keyring.control(4, 12)
        self.assertTrue(text.startswith("Package: zonepoint-archive-keyring\nVersion: 4\nArchitecture: all\n"))
        self.assertIn(f" sources name in Signed-By: {keyring.INSTALLED}.\n", text)
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()))


if __name__ == "__main__":
    unittest.main()
