"""Which Debian packages are missing, and how they are installed: under the lock checks take in turns."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from buildlib import host

# Holds an fcntl lock on the file it is given, as apt holds its lock files, until its input closes.
# It says "busy" and ends when someone else has it already.
HOLDER = ("import fcntl, sys\nf = open(sys.argv[1], 'r+')\ntry:\n    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
          "except OSError:\n    sys.exit(print('busy'))\nprint('holding', flush=True)\nsys.stdin.read()\n")


class Packages(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dpkg-query"), "needs dpkg")
    def test_only_the_missing_ones(self):
        self.assertEqual(host.missing(["dpkg", "zonepoint-no-such-package", "coreutils", "zonepoint-none-either"]),
                         ["zonepoint-no-such-package", "zonepoint-none-either"])

    def test_installed_means_configured(self):
        cases = [("install ok installed", True), ("deinstall ok config-files", False),
                 ("install ok half-configured", False), ("install ok unpacked", False), ("", False),
                 ("deinstall ok installed", True), ("hold ok installed", False)]
        for status, wanted in cases:
            with self.subTest(status=status):
                self.assertEqual(host.installed(status), wanted)

    def test_install_takes_the_apt_lock(self):
        command = host.install_command(["a", "b"])
        self.assertEqual(command[:2], ["flock", host.APT_LOCK])
        self.assertEqual(command[-3:], ["install", "a", "b"])
        self.assertTrue(os.path.samefile(command[3], host.__file__))

    def test_apt_waits_for_a_held_lock(self):
        for command in host.apt_commands(["a", "b"]):
            with self.subTest(command=command[3]):
                self.assertEqual(command[:3], ["apt-get", "-o", f"DPkg::Lock::Timeout={host.APT_WAIT}"])
        self.assertEqual(host.apt_commands(["a", "b"])[1][-2:], ["a", "b"])

    def test_the_root_half_runs_apt_noninteractive_and_says_why_it_failed(self):
        # install() runs update, then install, and stops at the first that fails with its status and words.
        cases = [([0, 0], 0, 2, b""), ([100, 0], 100, 1, b"E: no lists\n"), ([0, 100], 100, 2, b"E: no lists\n")]
        for statuses, wanted, runs, said in cases:
            with self.subTest(statuses=statuses):
                calls = []

                def apt(command, stdout, stderr, env):
                    calls.append(env["DEBIAN_FRONTEND"])
                    stdout.write(b"E: no lists\n")
                    return subprocess.CompletedProcess(command, statuses[len(calls) - 1])
                err = io.TextIOWrapper(io.BytesIO())
                with mock.patch("subprocess.run", apt), mock.patch.object(host, "held", lambda lock: False), \
                        mock.patch.object(sys, "stderr", err):
                    self.assertEqual(host.install(["a"]), wanted)
                self.assertEqual(calls, ["noninteractive"] * runs)
                self.assertEqual(err.detach().getvalue(), said * runs if said else b"")

    def test_each_apt_step_first_waits_for_the_lock_it_takes(self):
        steps = []

        def apt(command, stdout, stderr, env):
            steps.append(command[3])
            return subprocess.CompletedProcess(command, 0)
        with mock.patch("subprocess.run", apt), \
                mock.patch.object(host, "wait_for", lambda lock, what, seconds: steps.append((lock, seconds))):
            self.assertEqual(host.install(["a"]), 0)
        self.assertEqual(steps, [(host.LISTS_LOCK, host.APT_WAIT), "update",
                                 (host.DPKG_LOCK, host.APT_WAIT), "install"])


class EntryPoints(unittest.TestCase):
    def test_only_the_entry_point_says_a_failure(self):
        def fails(why, status):
            def main(argv):
                raise host.Failed(why, status)
            return main

        # (what main does, the exit status, what stderr says)
        cases = [("returns", lambda argv: len(argv), 2, ""),
                 ("a reason", fails("no mirror", 1), 1, "FAIL: no mirror\n"),
                 ("a command's status", fails("", 7), 7, ""),
                 ("host.run", lambda argv: host.run([sys.executable, "-c", "raise SystemExit(5)"]), 5, "")]
        for name, main, status, said in cases:
            with self.subTest(name), contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(host.entry(main, ["a", "b"]), status)
            self.assertEqual(err.getvalue(), said)

    def test_library_code_raises_an_ordinary_exception(self):
        with contextlib.redirect_stderr(io.StringIO()) as err, self.assertRaises(host.Failed) as failed:
            host.run(["false"])
        self.assertNotIsInstance(failed.exception, SystemExit)
        self.assertEqual((failed.exception.status, err.getvalue()), (1, ""))


class Locks(unittest.TestCase):
    """Another apt's lock: seen, waited for with one line saying so, and free once it lets go."""

    def test_a_lock_another_process_holds(self):
        with tempfile.NamedTemporaryFile() as lock:
            self.assertFalse(host.held(lock.name))
            holder = subprocess.Popen([sys.executable, "-c", HOLDER, lock.name], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(holder.stdout.readline(), "holding\n")
                self.assertTrue(host.held(lock.name))
                self.assertTrue(host.held(lock.name))  # the probe itself leaves nothing behind
                said = io.StringIO()
                with contextlib.redirect_stderr(said):
                    self.assertFalse(host.wait_for(lock.name, "the test's lock", 0))
                self.assertEqual(said.getvalue(), "waiting for the test's lock held by another apt (up to 0 s)\n")
            finally:
                holder.stdin.close()
                holder.wait()
                holder.stdout.close()
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                self.assertTrue(host.wait_for(lock.name, "the test's lock", 0))
            self.assertEqual(said.getvalue(), "")

    def test_the_scripts_lock_where_its_folder_is_missing(self):
        # A container started without an init has an empty /run: the folder is made, as Debian's boot makes it.
        with tempfile.TemporaryDirectory() as run:
            lock = os.path.join(run, "lock", "zonepoint-apt")
            with mock.patch.object(host, "APT_LOCK", lock), mock.patch.object(host, "as_root", list):
                host.lock_directory()
                host.lock_directory()  # and left as it is once there
            self.assertEqual(os.stat(os.path.dirname(lock)).st_mode & 0o7777, 0o1777)
            self.assertEqual(subprocess.run(["flock", lock, "true"]).returncode, 0)

    def test_a_missing_lock_file_is_free(self):
        self.assertFalse(host.held("/nonexistent/zonepoint/lock"))

    def test_the_wait_ends_when_the_lock_is_let_go(self):
        states = iter([True, True, False])
        with mock.patch.object(host, "held", lambda lock: next(states)), mock.patch("time.sleep"), \
                contextlib.redirect_stderr(io.StringIO()) as said:
            self.assertTrue(host.wait_for("lock", "it", 600))
        self.assertEqual(said.getvalue().count("\n"), 1)


if __name__ == "__main__":
    unittest.main()
