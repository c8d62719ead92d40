"""The version a build gets from the project version and git, walked along a throwaway history, and
Debian's ordering of the versions such a history gives."""

import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from buildlib import version
from buildlib.host import Failed

CMAKE = "cmake_minimum_required(VERSION 3.25)\nproject(zonepoint VERSION {} DESCRIPTION \"x\"\n        LANGUAGES CXX)\n"


class History:
    """A git repository in a temporary folder, with commits and tags made on demand."""

    def __init__(self, where: str):
        self.where = where
        self.git("init", "-q", "-b", "main")
        self.project("1.0.0")

    def git(self, *args: str) -> str:
        return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                               "-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false", *args], cwd=self.where,
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()

    def project(self, number: str) -> None:
        with open(os.path.join(self.where, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE.format(number))

    def commits(self, count: int) -> str:
        for _ in range(count):
            with open(os.path.join(self.where, "log"), "a") as f:
                f.write("a line\n")
            self.git("add", "-A")
            self.git("commit", "-q", "-m", "a change")
        return self.git("rev-parse", "--short=12", "HEAD")

    def version(self) -> str:
        return version.version(self.where)


def dpkg_lower(a: str, b: str) -> bool:
    return subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


@unittest.skipUnless(shutil.which("git") and shutil.which("dpkg"), "needs git and dpkg")
class VersionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.history = History(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_history(self):
        h = self.history
        head = h.commits(3)
        self.assertEqual(h.version(), f"1.0.0+3.g{head}", "no tag: every commit from the first counts")
        h.git("tag", "v1.0.0")
        self.assertEqual(h.version(), "1.0.0", "the tagged commit")
        h.git("tag", "-a", "-m", "not a release", "nightly", "HEAD")
        head = h.commits(2)
        h.git("tag", "vnext", "HEAD~1")  # nor is this one
        self.assertEqual(h.version(), f"1.0.0+2.g{head}", "two commits after the tag v1.0.0 (not nightly, not vnext)")
        self.assertEqual(len(head), 12)
        h.project("1.0.1")
        self.assertEqual(h.version(), f"1.0.0+2.g{head}.dirty", "a change not yet committed")
        head = h.commits(1)
        self.assertEqual(h.version(), f"1.0.0+3.g{head}", "a raised project version counts once tagged")
        h.git("tag", "v1.0.1")
        self.assertEqual(h.version(), "1.0.1")
        with open(os.path.join(self.tmp.name, "new-file"), "w") as f:
            f.write("x\n")
        self.assertEqual(h.version(), f"1.0.1+0.g{head}.dirty", "an untracked file is a change too")

    def test_a_tag_that_is_not_the_project_version(self):
        h = self.history
        h.commits(1)
        h.git("tag", "v1.0.2")
        with self.assertRaises(Failed) as failed:
            h.version()
        self.assertIn("tagged v1.0.2, but CMakeLists.txt's project version is 1.0.0", failed.exception.why)

    def test_without_git(self):
        with tempfile.TemporaryDirectory() as tarball:
            with open(os.path.join(tarball, "CMakeLists.txt"), "w") as f:
                f.write(CMAKE.format("2.3.4"))
            self.assertEqual(version.version(tarball), "2.3.4")
        self.assertEqual(self.history.version(), "1.0.0", "a repository without a commit yet")

    def test_the_same_commit_the_same_version_in_a_clone(self):
        head = self.history.commits(4)
        self.history.git("tag", "v1.0.0", "HEAD~2")  # a clone counts from the tags it was given
        with tempfile.TemporaryDirectory() as other:
            subprocess.run(["git", "clone", "-q", self.tmp.name, other], check=True)
            self.assertEqual((version.version(other), self.history.version()), (f"1.0.0+2.g{head}",) * 2)
        with tempfile.TemporaryDirectory() as shallow:
            subprocess.run(["git", "clone", "-q", "--depth", "2", f"file://{self.tmp.name}", shallow], check=True)
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertRegex(version.version(shallow), rf"^1\.0\.0\+[0-9]+\.g{head}$")
            self.assertIn("is a shallow clone", err.getvalue())

    def test_debian_orders_them_as_they_were_made(self):
        h = self.history
        h.commits(1)
        h.git("tag", "v1.0.0")
        made = [h.version()]
        for count in (3, 9):  # 1.0.0+3 and 1.0.0+12: compared as numbers, not as text
            h.commits(count)
            made.append(h.version())
        h.project("1.0.1")
        made.append(h.version())
        h.commits(1)
        h.git("tag", "v1.0.1")
        made.append(h.version())
        self.assertEqual([v.split("+")[1].split(".")[0] for v in made[1:4]], ["3", "12", "12"])
        written = ["1.0.0", "1.0.0+3.gabc", "1.0.0+12.gdef", "1.0.0+12.gdef.dirty", "1.0.1"]
        for versions in (made, written):
            for release in ("~deb12", "~deb13"):
                full = [f"{v}-1{release}" for v in versions]
                for older, newer in zip(full, full[1:]):
                    self.assertTrue(dpkg_lower(older, newer), f"{older} < {newer}")
        self.assertTrue(dpkg_lower("1.0.0+3.gabc-1~deb13", "1.0.0+3.gabc-2~deb13"), "the Debian revision")


if __name__ == "__main__":
    unittest.main()
