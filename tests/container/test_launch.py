#!/usr/bin/env python3
"""The container's entry point as the init of a PID namespace of its own, as podman runs it.

  test_launch.py --launcher PATH [--slow] [unittest names...]

PATH is a build of zonepoint-container whose program is standin.sh beside this file. Each case
starts it as PID 1 (`unshare --pid --fork --mount-proc`, in a user namespace when not root),
signals it from outside as podman stop does, and reads what the stand-in's runs logged. Time
limits guard against hangs only; the times measured are printed.
"""

import argparse
import contextlib
import itertools
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LAUNCHER = ""
STOPPING = {signal.SIGTERM: 128 + signal.SIGTERM, signal.SIGINT: 128 + signal.SIGINT,
            signal.SIGHUP: 128 + signal.SIGHUP}


class Init:
    """One launcher running as PID 1 of a new PID namespace."""

    def __init__(self, work: str, standin: str, *args: str, dispositions: str = "--default-signal",
                 ignore_sigchld: bool = False, stdin=subprocess.DEVNULL):
        self.log = os.path.join(work, "log")
        open(self.log, "w").close()
        # --kill-child: whatever ends unshare (a failed case's cleanup) ends the namespace too.
        unshare = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]
        if os.geteuid() != 0:
            unshare.insert(1, "-r")
        # The dispositions a shell gives a foreground command, whatever this runner inherited.
        # SIGCHLD ignored survives exec: set it just before the launcher starts, as PID 1.
        ignoring = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGCHLD, "
                    "signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"] if ignore_sigchld else []
        self.proc = subprocess.Popen(
            ["env", dispositions + "=TERM,INT,HUP", *unshare, *ignoring, LAUNCHER, *args],
            # Where a coverage build writes its counts goes along (tests/faults.py reads them).
            env={"PATH": "/usr/bin:/bin", "STANDIN": standin, "STANDIN_LOG": self.log,
                 **{k: v for k, v in os.environ.items() if k in ("GCOV_PREFIX", "GCOV_PREFIX_STRIP")}},
            cwd=work, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._pid = 0
        self.proc_stderr = self.proc_stdout = ""

    @property
    def pid(self) -> int:
        """PID 1 of the new namespace as this one sees it: unshare's child, once it has exec'd."""
        unshare = os.readlink(f"/proc/{self.proc.pid}/exe")
        deadline = time.monotonic() + 10
        while not self._pid and time.monotonic() < deadline:
            for pid in children(self.proc.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") != unshare:
                        self._pid = pid
                except OSError:
                    pass
            time.sleep(0.01)
        if not self._pid:
            raise AssertionError(f"the launcher did not start: {self.state()}")
        return self._pid

    def lines(self) -> list:
        with open(self.log) as f:
            return f.read().splitlines()

    def starts(self) -> list:
        return [float(line.split()[1]) for line in self.lines() if line.startswith("start ")]

    def wait_for(self, predicate, limit: float = 10) -> None:
        deadline = time.monotonic() + limit
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"still waiting; the runs logged {self.lines()}; {self.state()}")
            time.sleep(0.02)

    def state(self) -> str:
        """How the launcher (or the unshare that starts it) stands, with what it said if it ended:
        a launcher that never started shows why."""
        status = self.proc.poll()
        if status is None:
            return "the launcher is still running"
        said = self.proc.stderr.read().decode("utf-8", "replace") if not self.proc.stderr.closed else ""
        return f"it ended with status {status}, saying: {said.strip() or '(nothing)'}"

    def signal(self, sig) -> float:
        """Sends `sig` to the launcher; returns when it was sent."""
        os.kill(self.pid, sig)
        return time.monotonic()

    def wait(self, limit: float = 10) -> int:
        """The launcher's exit status; its standard output and error are then in `proc_stdout` and
        `proc_stderr`."""
        try:
            return self.proc.wait(timeout=limit)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            # A case may have closed the log itself.
            self.proc_stderr, self.proc_stdout = ("" if f.closed else f.read().decode("utf-8", "replace")
                                                  for f in (self.proc.stderr, self.proc.stdout))
            self.proc.stdout.close()
            self.proc.stderr.close()

    def zombies(self) -> list:
        return [pid for pid in children(self.pid) if state(pid) == "Z"]


def health(work: str) -> tuple:
    """`health` of the launcher in WORK, where the status file of its runs is: (exit status, output)."""
    proc = subprocess.run([LAUNCHER, "health"], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def record(started: float, status: int, interval: int, line: str = "UPDATED home.example.com") -> str:
    """A status file's text, as the launcher writes it."""
    def when(seconds: float) -> str:
        return f"{int(seconds)} ({time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(seconds))})"
    return (f"started: {when(started)}\nended: {when(started + 1)}\nexit status: {status}\n"
            f"interval: {interval} s\nlast line: {line}\n")


def children(pid: int) -> list:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def running_children(pid: int) -> list:
    """The children of PID that have not ended, found by their parent's number (the kernel's list
    of a process's children may leave some out)."""
    running = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and fields[1] == str(pid):
            running.append(int(name))
    return running


def state(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


class Launcher(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="zonepoint-launch-")
        self.addCleanup(self.work.cleanup)

    def start(self, standin: str, *args: str, **kw) -> Init:
        init = Init(self.work.name, standin, *args, **kw)
        self.addCleanup(lambda: init.proc.poll() is not None or init.proc.kill())
        return init

    def test_one_run_gives_its_exit_status(self):
        for status in (0, 1, 3):
            with self.subTest(status):
                init = self.start(f"exit {status}")
                self.assertEqual(init.wait(), status)
                self.assertEqual(len(init.starts()), 1)

    def test_started_with_sigchld_ignored(self):
        init = self.start("exit 3", ignore_sigchld=True)
        self.assertEqual(init.wait(), 3)
        init = self.start("exit 0", "every", "1", ignore_sigchld=True)
        init.wait_for(lambda: len(init.starts()) == 2)
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_signal_reaches_the_one_run_and_ends_it(self):
        # Started as podman starts it, and as a shell's background job would (signals ignored).
        for (sig, status), dispositions in itertools.product(STOPPING.items(),
                                                             ("--default-signal", "--ignore-signal")):
            with self.subTest(f"{sig.name} {dispositions}"):
                init = self.start("sleep", dispositions=dispositions)
                init.wait_for(lambda: init.starts())
                sent = init.signal(sig)
                self.assertEqual(init.wait(), status)
                print(f"\none run, {sig.name}: ended {time.monotonic() - sent:.3f} s later", end=" ")

    def test_a_stop_ends_the_schedule_after_the_run_in_progress(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                init = self.start("trap", "every", "1h")
                init.wait_for(lambda: "ready" in init.lines())
                sent = init.signal(sig)
                self.assertEqual(init.wait(), 0)
                print(f"\nscheduled, during a run, {sig.name}: ended {time.monotonic() - sent:.3f} s later",
                      end=" ")
                self.assertEqual(init.lines()[-1], f"got {sig.name[3:]}")  # the run got it, and ended
                self.assertEqual(len(init.starts()), 1)

    def test_a_stop_stays_asked_for_when_a_hangup_follows(self):
        init = self.start("linger", "every", "1h")
        init.wait_for(lambda: "ready" in init.lines())
        init.signal(signal.SIGTERM)
        init.wait_for(lambda: "got TERM" in init.lines())
        init.signal(signal.SIGHUP)
        self.assertEqual(init.wait(), 0)
        self.assertIn("got HUP", init.lines())
        self.assertEqual(len(init.starts()), 1)

    def test_a_run_ended_by_a_signal_is_logged(self):
        # SIGHUP is passed on: the run dies of it, the schedule goes on. A real-time signal, sent to
        # the run itself, has a number and no name.
        rtsig = signal.SIGRTMIN + 2
        for sig, to_run, logged in ((signal.SIGHUP, False, "signal 1 (SIGHUP)"),
                                    (rtsig, True, f"signal {int(rtsig)} (SIG?)")):
            with self.subTest(logged):
                init = self.start("sleep", "every", "1h")
                init.wait_for(lambda: init.starts() and children(init.pid))
                if to_run:
                    os.kill(children(init.pid)[0], sig)
                else:
                    init.signal(sig)
                init.wait_for(lambda: not children(init.pid))
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)
                self.assertEqual(init.proc_stderr, f"zonepoint-container: the run was ended by {logged}\n")
                self.assertEqual(health(self.work.name)[0], 1)
                self.assertIn(f"exit status: {128 + int(sig)}\n", health(self.work.name)[1])

    def test_the_interval_runs_from_each_start(self):
        init = self.start("pause 1.5", "every", "2s")
        init.wait_for(lambda: len(init.starts()) >= 3, limit=30)
        starts = init.starts()
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        # Counted from each run's end, the gaps would be 3.5 s.
        for gap in gaps:
            self.assertLess(gap, 3.0, gaps)
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_hangup_ends_the_run_in_progress_not_the_schedule(self):
        init = self.start("trap", "every", "1")  # bare seconds
        init.wait_for(lambda: "ready" in init.lines())
        init.signal(signal.SIGHUP)
        init.wait_for(lambda: len(init.starts()) == 2)
        self.assertIn("got HUP", init.lines())
        init.wait_for(lambda: init.lines()[-1] == "ready")
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_stop_between_runs_ends_the_schedule_at_once(self):
        init = self.start("exit 1", "every", "1h")
        init.wait_for(lambda: init.starts() and not init.zombies() and children(init.pid) == [])
        sent = init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)
        print(f"\nscheduled, between runs: ended {time.monotonic() - sent:.3f} s later", end=" ")

    def test_orphans_are_reaped_and_do_not_move_the_next_run(self):
        init = self.start("orphan", "every", "2s")
        init.wait_for(lambda: len(init.starts()) >= 3, limit=30)
        self.assertGreaterEqual(init.lines().count("orphan ended"), 2)
        starts = init.starts()
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        # An orphan ends half a second into each interval; runs still start two seconds apart.
        for gap in gaps:
            self.assertGreater(gap, 1.95, gaps)
        init.wait_for(lambda: not init.zombies())
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_orphans_are_reaped_between_runs(self):
        init = self.start("orphan", "every", "1h")
        init.wait_for(lambda: "orphan ended" in init.lines())
        init.wait_for(lambda: not init.zombies())  # long before the next run
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_child_that_ended_before_the_run_is_reaped_with_it(self):
        # It comes to the launcher already ended, in the same instant as the run's own end, and the
        # two ends raise one SIGCHLD between them.
        init = self.start("zombie", "every", "1h")
        init.wait_for(lambda: init.starts() and children(init.pid) == [])
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_one_run_takes_the_programs_options(self):
        for args in (["--dry-run"], ["-n"], ["--help"], ["--version"], ["sometimes"]):
            with self.subTest(args):
                init = self.start("exit 2" if args == ["sometimes"] else "exit 0", *args)
                self.assertEqual(init.wait(), 2 if args == ["sometimes"] else 0)
                self.assertEqual([line.split(" ", 3)[3:] for line in init.lines()], [[args[0]]])

    def test_bad_arguments_are_refused(self):
        for args in (["every", "0"], ["every", "5x"], ["every", "-1m"], ["every", "m"], ["every", ""],
                     ["every", "367d"], ["every", "9000h"], ["every", "5m", "extra"], ["health", "now"]):
            with self.subTest(args):
                init = self.start("exit 0", *args)
                self.assertEqual(init.wait(), 2)
                self.assertEqual(init.starts(), [])

    def test_each_scheduled_run_is_recorded_and_health_follows_it(self):
        # The record's last line: the failure report when the run failed, else its last progress
        # line; a line without its end counts. The output still reaches the log, each stream its own.
        for status, line, healthy in ((0, "checking example.com", 0), (1, "failure report", 1),
                                      (3, "failure report", 1)):
            with self.subTest(status):
                os.makedirs(self.work.name, exist_ok=True)
                for name in os.listdir(self.work.name):
                    os.remove(os.path.join(self.work.name, name))
                before = time.time()
                init = self.start(f"say {status}", "every", "1h")
                status_file = os.path.join(self.work.name, "last-run")
                init.wait_for(lambda: os.path.exists(status_file))
                verdict, said = health(self.work.name)
                print(f"\nhealth after a run ending with {status}: {verdict}\n{said}", end="")
                self.assertEqual(verdict, healthy)
                self.assertIn(f"exit status: {status}\ninterval: 3600 s\nlast line: {line}\n", said)
                started = int(said.split()[1])
                self.assertTrue(int(before) <= started <= time.time(), said)
                self.assertEqual(said.splitlines()[-1].split(":")[0], "healthy" if healthy == 0 else "unhealthy")
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)
                end = "\n" if status != 3 else ""
                self.assertEqual(init.proc_stdout, f"checking example.com{end}")
                self.assertEqual(init.proc_stderr, "" if status == 0 else f"failure report{end}")
                self.assertEqual(sorted(os.listdir(self.work.name)), ["last-run", "log"])  # no file left half-made

    def test_the_other_streams_line_when_the_one_that_counts_is_silent(self):
        for status, stream, line in ((1, "out", "checking example.com"), (3, "out", "checking example.com"),
                                     (0, "err", "a warning")):
            with self.subTest(f"{status} {stream}"):
                status_file = os.path.join(self.work.name, "last-run")
                if os.path.exists(status_file):
                    os.remove(status_file)
                init = self.start(f"only {status} {stream}", "every", "1h")
                init.wait_for(lambda: os.path.exists(status_file))
                self.assertIn(f"exit status: {status}\ninterval: 3600 s\nlast line: {line}\n",
                              health(self.work.name)[1])
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)

    def test_runs_go_on_when_the_log_is_gone(self):
        # The log's reader goes away: what the runs say can no longer be passed on, and is dropped.
        init = self.start("say 1", "every", "1")
        init.proc.stdout.close()
        init.proc.stderr.close()
        init.wait_for(lambda: len(init.starts()) >= 3, limit=30)
        self.assertIn("last line: failure report\n", health(self.work.name)[1])
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_waiting_for_a_run_takes_no_processor_time(self):
        # Standard input a pipe whose writer has gone: polling it would report a hang-up at once,
        # every time, and the launcher would spin through the whole run.
        init = self.start("pause 2", "every", "1h", stdin=subprocess.PIPE)
        init.proc.stdin.close()
        init.wait_for(lambda: os.path.exists(os.path.join(self.work.name, "last-run")), limit=30)
        with open(f"/proc/{init.pid}/stat") as f:
            ticks = sum(int(n) for n in f.read().rsplit(")", 1)[1].split()[11:13])  # utime, stime
        print(f"\nthe launcher's processor time over a run of 2 s: {ticks / os.sysconf('SC_CLK_TCK'):.2f} s",
              end=" ")
        self.assertLess(ticks / os.sysconf("SC_CLK_TCK"), 0.5)
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_long_output_reaches_the_log_whole(self):
        # The log is not read until the run has ended: much of its output is still in its pipe then.
        init = self.start("flood 99000", "every", "1h")
        init.wait_for(lambda: init.starts() and not running_children(init.pid))
        read = []
        reader = threading.Thread(target=lambda: read.append(init.proc.stdout.read()))
        reader.start()
        init.wait_for(lambda: os.path.exists(os.path.join(self.work.name, "last-run")))
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)
        reader.join()
        self.assertEqual(read[0].decode(), "0123456789\n" * 9000)
        self.assertIn("last line: 0123456789\n", health(self.work.name)[1])

    def test_health_judges_the_record(self):
        now = time.time()
        for what, text, healthy in (("a good run a minute ago", record(now - 60, 0, 60), 0),
                                    ("a good run three intervals ago", record(now - 90, 0, 30), 1),
                                    ("a good run an hour ago, every 5m", record(now - 3600, 0, 300), 1),
                                    ("a good run an hour ago, every 1h", record(now - 3600, 0, 3600), 0),
                                    ("a failed run a second ago", record(now - 1, 1, 300, "2026/12/21 x"), 1),
                                    ("a cut-off record", record(now - 1, 0, 300)[:-30], 1),
                                    ("no record", None, 1)):
            with self.subTest(what):
                status_file = os.path.join(self.work.name, "last-run")
                if text is None:
                    os.remove(status_file)
                else:
                    with open(status_file, "w") as f:
                        f.write(text)
                verdict, said = health(self.work.name)
                self.assertEqual(verdict, healthy, said)
                if text is not None and "cut" not in what:
                    self.assertTrue(said.startswith(text), said)
                elif text is None:
                    self.assertIn("no run has ended yet", said)
        os.mkdir(os.path.join(self.work.name, "last-run"))  # opens, but cannot be read
        self.assertEqual(health(self.work.name), (1, "unhealthy: cannot read last-run: Is a directory\n"))

    def test_one_run_records_nothing(self):
        init = self.start("say 1")
        self.assertEqual(init.wait(), 1)
        self.assertEqual(sorted(os.listdir(self.work.name)), ["log"])

    # ----- What the scheduled mode keeps of its arguments, descriptors and runs' output -----

    def started_by(self, standin: str, *command: str, **kw) -> subprocess.Popen:
        """The launcher started by COMMAND (which ends in it and its arguments), not as an init, in
        the case's directory; **kw as for Popen."""
        env = {"PATH": "/usr/bin:/bin", "STANDIN": standin, "STANDIN_LOG": os.path.join(self.work.name, "log"),
               **{k: v for k, v in os.environ.items() if k in ("GCOV_PREFIX", "GCOV_PREFIX_STRIP")}}
        proc = subprocess.Popen(command, cwd=self.work.name, env=env, **kw)
        self.addCleanup(lambda: proc.poll() is not None or proc.kill())
        return proc

    def wait_for_record(self, proc: subprocess.Popen) -> None:
        """Until the status file is there, PROC has ended, or ten seconds have passed."""
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.work.name, "last-run")) and proc.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.02)

    def test_the_interval_as_recorded_and_its_bounds(self):
        # Up to 366 days in each unit; the record's interval is in seconds.
        for interval, seconds in (("2m", 120), ("31622400", 31622400), ("527040m", 31622400),
                                  ("8784h", 31622400), ("31622401", None), ("527041m", None),
                                  ("8785h", None)):
            with self.subTest(interval):
                status_file = os.path.join(self.work.name, "last-run")
                if os.path.exists(status_file):
                    os.remove(status_file)
                init = self.start("exit 0", "every", interval)
                if seconds is None:
                    self.assertEqual(init.wait(), 2)
                    self.assertEqual(init.starts(), [])
                    continue
                init.wait_for(lambda: os.path.exists(status_file))
                self.assertIn(f"\ninterval: {seconds} s\n", health(self.work.name)[1])
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)

    def test_a_single_byte_reaches_the_log_and_the_record(self):
        init = self.start("run printf x", "every", "1h")
        init.wait_for(lambda: os.path.exists(os.path.join(self.work.name, "last-run")))
        self.assertIn("\nlast line: x\n", health(self.work.name)[1])
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)
        self.assertEqual(init.proc_stdout, "x")

    def test_a_run_that_closes_its_output_early_is_waited_for_without_spinning(self):
        # Its streams end a second before it does, in the first run and in the next, which follows
        # a wait for the interval to pass.
        init = self.start("run exec >&- 2>&-; sleep 1", "every", "2s")
        init.wait_for(lambda: len(init.starts()) >= 2 and not running_children(init.pid), limit=30)
        with open(f"/proc/{init.pid}/stat") as f:
            ticks = sum(int(n) for n in f.read().rsplit(")", 1)[1].split()[11:13])  # utime, stime
        print(f"\nthe launcher's processor time over two runs of 1 s: {ticks / os.sysconf('SC_CLK_TCK'):.2f} s",
              end=" ")
        self.assertLess(ticks / os.sysconf("SC_CLK_TCK"), 0.5)
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_between_runs_only_the_launchers_own_descriptors_are_open(self):
        # Each run's pipes are closed once it has ended, also when an orphan of it still holds
        # them; standard input stays as it was given.
        for standin, line in (("say 1", "failure report"), ("run sleep 60 & echo said; exit 0", "said")):
            with self.subTest(standin):
                status_file = os.path.join(self.work.name, "last-run")
                if os.path.exists(status_file):
                    os.remove(status_file)
                init = self.start(standin, "every", "1h")
                init.wait_for(lambda: os.path.exists(status_file))
                self.assertIn(f"\nlast line: {line}\n", health(self.work.name)[1])
                fds = f"/proc/{init.pid}/fd"
                self.assertEqual({name: os.readlink(f"{fds}/{name}").split(":")[0] for name in os.listdir(fds)},
                                 {"0": "/dev/null", "1": "pipe", "2": "pipe", "3": "anon_inode"})
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)

    def test_with_standard_input_closed(self):
        # The first descriptor it opens is then 0: the scheduled mode's signals, health's record.
        closed = ["sh", "-c", 'exec "$@" <&-', "sh", LAUNCHER]
        proc = self.started_by("exit 0", *closed, "every", "1h", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.wait_for_record(proc)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual((proc.wait(timeout=10), proc.stderr.read()), (0, b""))
        proc.stderr.close()
        checked = subprocess.run([*closed, "health"], cwd=self.work.name, stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn(b"\nexit status: 0\n", checked.stdout)

    def test_health_reads_a_long_status_file_to_its_first_68_kib(self):
        # Read 4 KiB at a time until more than 64 KiB have come: 17 reads. Lines it does not know
        # are left alone; a record cut inside a line is none.
        text = record(time.time() - 60, 0, 60)
        text += "\n" * ((69632 - len(text)) % 10) + "123456789\n" * 8000
        # Where the cuts fall: after a line's end at 68 KiB, inside lines at 68 KiB + 17 and at 4 KiB.
        self.assertEqual([text[69631] == "\n", text[69648] == "\n", text[4095] == "\n"], [True, False, False])
        with open(os.path.join(self.work.name, "last-run"), "w") as f:
            f.write(text)
        verdict, said = health(self.work.name)
        self.assertEqual(verdict, 0, said[-200:])
        self.assertEqual(said.rsplit("\n", 2)[0] + "\n", text[:69632])

    def test_health_reads_a_status_fifo_to_just_past_64_kib(self):
        # A FIFO gives what has come: health stops once more than 64 KiB have, and never reads the
        # unended line written after.
        import fcntl
        import termios
        status_file = os.path.join(self.work.name, "last-run")
        os.mkfifo(status_file)
        text = record(time.time() - 60, 0, 60)
        text += "123456789\n" * ((65536 - len(text)) // 10)
        text += "\n" * (65540 - len(text))

        def write():
            fd = os.open(status_file, os.O_WRONLY)
            try:
                os.write(fd, text.encode())
                count = bytearray(4)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    fcntl.ioctl(fd, termios.FIONREAD, count)
                    if int.from_bytes(count, sys.byteorder) == 0:
                        break
                    time.sleep(0.01)
                time.sleep(0.1)
                os.write(fd, b"more, unended")
            except BrokenPipeError:  # health has read what it takes, and gone
                pass
            finally:
                os.close(fd)

        writer = threading.Thread(target=write, daemon=True)  # left behind if health never opens it
        writer.start()
        verdict, said = health(self.work.name)
        writer.join(timeout=30)
        self.assertEqual(verdict, 0, said[-200:])
        self.assertTrue(said.startswith(text), said[-200:])

    def test_an_orphan_writing_on_is_passed_on_to_1_mib_after_the_run(self):
        # The run ends with its output held back: the launcher is stuck passing on its standard
        # error, and an orphan of it fills its standard output and goes on writing. Once the log
        # is read again, at most 1 MiB more of it (256 reads of 4 KiB) is passed on, and the one
        # read that came before the run's end was noticed; the log is read slowly, so that the
        # orphan keeps the pipe full.
        import fcntl
        init = self.start("run yes e | head -c 100000 >&2; sleep 0.3; yes 0123456789 | head -c 4194304 & sleep 0.3",
                          "every", "1h")
        fcntl.fcntl(init.proc.stdout.fileno(), 1031, 4096)  # F_SETPIPE_SZ: a page
        init.wait_for(lambda: init.zombies())
        counted = {"out": 0, "err": 0}

        def read(name, stream, pause):
            while chunk := os.read(stream.fileno(), 4096):
                counted[name] += len(chunk)
                time.sleep(pause)

        readers = [threading.Thread(target=read, args=("out", init.proc.stdout, 0.005)),
                   threading.Thread(target=read, args=("err", init.proc.stderr, 0))]
        for reader in readers:
            reader.start()
        init.wait_for(lambda: os.path.exists(os.path.join(self.work.name, "last-run")), limit=60)
        init.signal(signal.SIGTERM)
        for reader in readers:
            reader.join(timeout=60)
        self.assertEqual(init.wait(), 0)
        print(f"\npassed on of an orphan's output: {counted['out']} bytes", end=" ")
        self.assertEqual(counted["err"], 100000)
        self.assertLessEqual(counted["out"], 257 * 4096)

    def test_a_record_that_cannot_be_written_is_said_and_leaves_no_file(self):
        # Its directory a file system already full (a mount namespace of its own).
        full = os.path.join(self.work.name, "full")
        os.mkdir(full)
        unshare = ["unshare", "--mount", *([] if os.geteuid() == 0 else ["-r"])]
        fill = ('mount -t tmpfs -o size=4k tmpfs "$1" && head -c 4096 /dev/zero >"$1/filler" && cd "$1" && shift '
                '&& exec "$@"')
        proc = self.started_by("exit 0", *unshare, "sh", "-c", fill, "sh", full, LAUNCHER, "every", "1h",
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        said = []
        reader = threading.Thread(target=lambda: said.extend(iter(proc.stderr.readline, b"")))
        reader.start()
        deadline = time.monotonic() + 10
        while not said and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        # Seen from inside its mount namespace: nothing half-written left beside the filler.
        left = sorted(os.listdir(f"/proc/{proc.pid}/root{full}"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        reader.join()
        proc.stderr.close()
        self.assertEqual(said, [b"zonepoint-container: cannot record the run's end in last-run: "
                                b"No space left on device\n"])
        self.assertEqual(left, ["filler"])

    def test_without_descriptors_for_pipes_a_run_writes_to_the_log_itself(self):
        # Five descriptors at most: standard input, output, error and the signals' leave one, room
        # for the record but not for a pipe. The launcher says so and starts the run all the same,
        # its output unread (the stand-in's shell, as limited, fails as it starts), and the record
        # has no last line.
        proc = self.started_by("exit 0", "sh", "-c", 'ulimit -n 5 && exec "$@"', "sh", LAUNCHER, "every", "1h",
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for_record(proc)
        self.assertIn("\nlast line: \n", health(self.work.name)[1])
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(err.startswith(b"zonepoint-container: pipe (the run's output goes to the log unread): "
                                       b"Too many open files\n"), err)

    def test_every_minute(self):
        if not os.environ.get("ZONEPOINT_SLOW"):
            self.skipTest("slow: run with --slow")
        init = self.start("exit 0", "every", "1m")
        init.wait_for(lambda: len(init.starts()) == 2, limit=90)
        starts = init.starts()
        self.assertGreater(starts[1] - starts[0], 59.9)
        print(f"\nevery 1m: the second run began {starts[1] - starts[0]:.3f} s after the first", end=" ")
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    # The launcher at its edges: a run that cannot start or be forked, descriptors, orphans in a
    # session of their own, a pause, the record's file, and health reading it.

    def direct(self, standin: str, args: list, **kw) -> "Direct":
        launcher = Direct(self.work.name, standin, args, **kw)
        self.addCleanup(launcher.end)
        return launcher

    def test_a_run_that_cannot_start_ends_with_127(self):
        # The program's file is there but cannot be executed: a device bound over it, in a mount
        # namespace of the case's own. One run ends with 127; the schedule records it, with why.
        unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-r", "--mount"]
        bind = 'mount --bind /dev/null "$1" && shift && exec "$@"'
        said = f"zonepoint-container: cannot run {STANDIN_SCRIPT}: Permission denied"
        for args in ([], ["every", "1h"]):
            with self.subTest(args):
                clear(self.work.name)
                launcher = self.direct("exit 0", args, prefix=[*unshare, "sh", "-c", bind, "sh",
                                                                         STANDIN_SCRIPT])
                if args:
                    launcher.wait_for(lambda: os.path.exists(os.path.join(self.work.name, "last-run")))
                    self.assertIn(f"exit status: 127\ninterval: 3600 s\nlast line: {said}\n",
                                  health(self.work.name)[1])
                    os.kill(launcher.pid(), signal.SIGTERM)
                self.assertEqual(launcher.wait(), 0 if args else 127)
                self.assertEqual(launcher.said, [said])
                self.assertEqual(launcher.lines(), [])

    def test_a_run_that_cannot_be_forked(self):
        # No process to spare: one run ends with 127; the schedule records nothing and waits.
        for args in ([], ["every", "1h"]):
            with self.subTest(args):
                clear(self.work.name)
                with no_processes_to_spare(self) as limit:
                    launcher = self.direct("exit 0", args, prefix=[
                        sys.executable, "-c",
                        f"import os, resource, sys; {limit}; os.execv(sys.argv[1], sys.argv[1:])"])
                    if args:
                        launcher.wait_for(lambda: launcher.said)
                        pid = launcher.pid()
                        with open(f"/proc/{pid}/status") as f:  # PID 1 of its namespace, or no signal
                            self.assertTrue(next(line for line in f if line.startswith("NSpid:")).endswith("\t1\n"))
                        os.kill(pid, signal.SIGTERM)
                    self.assertEqual(launcher.wait(), 0 if args else 127)
                self.assertEqual(launcher.said, ["zonepoint-container: fork: Resource temporarily unavailable"])
                self.assertEqual(sorted(os.listdir(self.work.name)), ["log"])
                self.assertEqual(launcher.lines(), [])

    def test_runs_go_on_with_no_descriptors_to_spare(self):
        # Descriptors 0 to 2, the signals' 3, and room for one (or two) more: no pipe pair for the
        # run's output (or one alone, left unused, so that the record finds none either).
        unread = "zonepoint-container: pipe (the run's output goes to the log unread): Too many open files"
        unrecorded = "zonepoint-container: cannot record the run's end in last-run: Too many open files"
        status_file = os.path.join(self.work.name, "last-run")
        for limit, said in ((5, [unread]), (6, [unread, unrecorded])):
            with self.subTest(limit):
                clear(self.work.name)
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                launcher = self.direct("exit 0", ["every", "1h"],
                                  preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)))
                launcher.wait_for(lambda: os.path.exists(status_file) or unrecorded in launcher.said)
                os.kill(launcher.pid(), signal.SIGTERM)
                self.assertEqual(launcher.wait(), 0)
                # The run itself (a shell with no descriptor to spare either) may say more.
                self.assertEqual([line for line in launcher.said if line.startswith("zonepoint-container:")], said)
                self.assertEqual(os.path.exists(status_file), len(said) == 1)

    def test_the_launcher_and_its_runs_hold_no_other_descriptors(self):
        # The run gets its standard streams alone; the launcher keeps, while it runs, the signals'
        # descriptor and the read ends of the run's output, never a write end.
        for args, held in (([], []), (["every", "1h"], ["anon_inode:[signalfd]", "pipe read", "pipe read"])):
            with self.subTest(args):
                init = self.start("sleep", *args)
                init.wait_for(lambda: children(init.pid) and
                              os.readlink(f"/proc/{children(init.pid)[0]}/exe").endswith("/sleep"))
                run = children(init.pid)[0]
                self.assertEqual(sorted(os.listdir(f"/proc/{run}/fd")), ["0", "1", "2"])
                self.assertEqual(descriptors(init.pid), held)
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0 if args else 128 + signal.SIGTERM)

    def test_an_orphan_in_a_session_of_its_own(self):
        # A daemon left by a run, in a process group of its own: reaped when it ends, and nothing
        # waits for it meanwhile (the run's end is recorded while it lives on).
        status_file = os.path.join(self.work.name, "last-run")
        for lives, ended in ((60, False), (0.2, True)):
            with self.subTest(lives):
                clear(self.work.name)
                init = self.start(f"detach {lives}", "every", "1h")
                init.wait_for(lambda: os.path.exists(status_file) and ("orphan ended" in init.lines()) == ended)
                if ended:
                    init.wait_for(lambda: not init.zombies())
                else:
                    self.assertEqual(len(running_children(init.pid)), 1)
                init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)

    def test_a_pause_changes_nothing(self):
        # Stopped and continued (podman pause and unpause, or SIGSTOP and SIGCONT) during the one
        # run, during a scheduled run and between scheduled runs: the waits it cuts go on.
        status_file = os.path.join(self.work.name, "last-run")
        for args, standin, between in (([], "pause 2", False), (["every", "1h"], "pause 2", False),
                                       (["every", "1h"], "exit 0", True)):
            with self.subTest(f"{args} {standin}"):
                clear(self.work.name)
                init = self.start(standin, *args)
                init.wait_for(lambda: os.path.exists(status_file) if between else init.starts())
                init.signal(signal.SIGSTOP)
                init.wait_for(lambda: state(init.pid) == "T")
                init.signal(signal.SIGCONT)
                if args:
                    init.wait_for(lambda: os.path.exists(status_file))
                    init.wait_for(lambda: state(init.pid) not in ("T", ""))
                    time.sleep(0.2)
                    init.signal(signal.SIGTERM)
                self.assertEqual(init.wait(), 0)
                self.assertEqual(init.proc_stderr, "")
                self.assertEqual(len(init.starts()), 1)

    def test_the_default_schedule_and_its_record_file(self):
        # "every" alone: every five minutes. The record is readable by all, written by its owner.
        init = self.start("exit 0", "every")
        status_file = os.path.join(self.work.name, "last-run")
        init.wait_for(lambda: os.path.exists(status_file))
        self.assertIn("exit status: 0\ninterval: 300 s\nlast line: \n", health(self.work.name)[1])
        self.assertEqual(oct(os.stat(status_file).st_mode & 0o7777), oct(0o644))
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)

    def test_a_record_that_cannot_be_put_in_place(self):
        # A directory with something in it where the record goes: nothing can be renamed over it.
        # The launcher says so, and leaves no file half-made beside it.
        os.makedirs(os.path.join(self.work.name, "last-run", "inside"))
        init = self.start("exit 0", "every", "1h")
        init.wait_for(lambda: init.starts() and not init.zombies() and children(init.pid) == [])
        init.signal(signal.SIGTERM)
        self.assertEqual(init.wait(), 0)
        self.assertEqual(init.proc_stderr,
                         "zonepoint-container: cannot record the run's end in last-run: Is a directory\n")
        self.assertEqual(sorted(os.listdir(self.work.name)), ["last-run", "log"])
        self.assertEqual(os.listdir(os.path.join(self.work.name, "last-run")), ["inside"])

    def test_health_reads_at_most_68_kib(self):
        # Seventeen chunks of 4096 bytes: a record that ends within them is read whole, one that
        # goes on past them is cut. What health says when there is no record to read.
        now = time.time()
        good = record(now - 60, 0, 60)
        status_file = os.path.join(self.work.name, "last-run")
        no_run = ("unhealthy: no run has ended yet (last-run is written by the scheduled mode, every INTERVAL, "
                  "at the end of each run)\n")
        for what, size, verdict, said in (
                ("66,000 bytes", 66000, 0, None), ("69,632 bytes", 69632, 0, None),
                ("70,000 bytes", 70000, 1, "unhealthy: last-run holds no run record\n"),
                ("no file", None, 1, no_run),
                ("a link to itself", -1, 1, "unhealthy: cannot read last-run: Too many levels of symbolic links\n")):
            with self.subTest(what):
                if os.path.lexists(status_file):
                    os.remove(status_file)
                text = None
                if size == -1:
                    os.symlink("last-run", status_file)
                elif size is not None:
                    text = "padding: " + "x" * (size - len(good) - len("padding: \n")) + "\n" + good
                    self.assertEqual(len(text), size)
                    with open(status_file, "w") as f:
                        f.write(text)
                got = health(self.work.name)
                self.assertEqual(got[0], verdict, got[1][-200:])
                if said is None:
                    self.assertTrue(got[1].startswith(text), got[1][-200:])
                else:
                    self.assertEqual(got[1], said)


    def test_a_schedule_without_its_signal_descriptor_ends(self):
        # The kernel refuses the descriptor the schedule takes its signals through (no descriptor
        # to spare): said, status 1, and no run, for without it no signal would be seen.
        with tempfile.TemporaryDirectory(prefix="zonepoint-launch-preload-") as folder:
            library = preloaded(self, folder, "#include <errno.h>\n#include <signal.h>\n"
                                "int signalfd(int fd, const sigset_t *mask, int flags) {\n"
                                "  (void)fd; (void)mask; (void)flags; errno = EMFILE; return -1;\n}\n")
            launcher = self.direct("exit 0", ["every", "1h"], env={"LD_PRELOAD": library})
            self.assertEqual(launcher.wait(), 1)
        self.assertEqual(launcher.said, ["zonepoint-container: signalfd: Too many open files"])
        self.assertEqual(sorted(os.listdir(self.work.name)), ["log"])
        self.assertEqual(launcher.lines(), [])

    def test_the_schedule_on_a_clock_of_whole_seconds(self):
        # A monotonic clock whose every reading falls on a whole second: the waits between runs
        # are then whole seconds too, and each is waited as it is.
        with tempfile.TemporaryDirectory(prefix="zonepoint-launch-preload-") as folder:
            library = preloaded(self, folder, "#define _GNU_SOURCE\n#include <dlfcn.h>\n#include <time.h>\n"
                                "int clock_gettime(clockid_t id, struct timespec *ts) {\n"
                                "  int (*real)(clockid_t, struct timespec *) =\n"
                                "      (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, \"clock_gettime\");\n"
                                "  int got = real(id, ts);\n"
                                "  if (got == 0 && id == CLOCK_MONOTONIC) ts->tv_nsec = 0;\n"
                                "  return got;\n}\n")
            launcher = self.direct("exit 0", ["every", "1"], env={"LD_PRELOAD": library})
            launcher.wait_for(lambda: len(launcher.lines()) >= 3)
            os.kill(launcher.pid(), signal.SIGTERM)
            self.assertEqual(launcher.wait(), 0)
        self.assertEqual(launcher.said, [])

# A PID namespace for a launcher started as a plain process, ended with the process started.
PID_NAMESPACE = ["unshare", *([] if os.geteuid() == 0 else ["-r"]), "--pid", "--fork", "--kill-child"]
STANDIN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin.sh")


class Direct:
    """The launcher started as a plain process (PREFIX before it, PREEXEC in its child before it
    starts, ENV added to its environment), though alone in a PID namespace, so that a faulty
    launcher's kill(-1, ...) reaches no process outside; what it says on standard error is
    gathered as it comes."""

    def __init__(self, work: str, standin: str, args: list, prefix: list = (), preexec=None, env=None):
        self.log = os.path.join(work, "log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen(
            [*PID_NAMESPACE, *prefix, LAUNCHER, *args], preexec_fn=preexec,
            env={"PATH": "/usr/bin:/bin", "STANDIN": standin, "STANDIN_LOG": self.log,
                 **{k: v for k, v in os.environ.items() if k in ("GCOV_PREFIX", "GCOV_PREFIX_STRIP")}, **(env or {})},
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)  # what a faulty launcher signals as its process group is its own
        self.said = []
        self.reader = threading.Thread(target=lambda: self.said.extend(
            line.decode("utf-8", "replace").rstrip("\n") for line in self.proc.stderr))
        self.reader.start()

    lines = Init.lines
    wait_for = Init.wait_for

    def end(self) -> None:
        """Ends it if it still runs: SIGKILL, which no launcher passes on (with --kill-child, to
        unshare and with it the launcher)."""
        if self.proc.poll() is None:
            self.wait(0)

    def pid(self) -> int:
        """The launcher's PID: the process started, or the one it started once that has become
        the launcher (under PID_NAMESPACE)."""
        launcher = os.path.realpath(LAUNCHER)
        for pid in [self.proc.pid, *children(self.proc.pid)]:
            try:
                if os.readlink(f"/proc/{pid}/exe") == launcher:
                    return pid
            except OSError:
                pass
        raise AssertionError(f"the launcher is not running; {self.state()}")

    def state(self) -> str:
        return f"the launcher said {self.said}"

    def wait(self, limit: float = 10) -> int:
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            if limit == 0:
                return -1
            raise
        finally:
            self.proc.kill()  # nothing once it has been waited for
            self.proc.wait()
            self.reader.join()
            self.proc.stderr.close()


def preloaded(case, folder: str, source: str) -> str:
    """A library built in FOLDER from the C SOURCE, to be preloaded into the launcher (the case is
    skipped where no C compiler is found)."""
    compiler = shutil.which("cc")
    if compiler is None:
        case.skipTest("no C compiler for the library preloaded into the launcher")
    with open(os.path.join(folder, "preload.c"), "w") as f:
        f.write(source)
    library = os.path.join(folder, "preload.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, os.path.join(folder, "preload.c"), "-ldl"],
                   check=True, timeout=60)
    return library

def clear(work: str) -> None:
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


@contextlib.contextmanager
def no_processes_to_spare(case):
    """A Python statement that, run just before the launcher starts, leaves it no process to fork:
    a limit of none for an unprivileged user; for root, whom that limit does not hold, a pids
    cgroup of one."""
    if os.geteuid() != 0:
        yield "resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))"
        return
    for base in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
        group = os.path.join(base, f"zonepoint-launch-{os.getpid()}")
        try:
            os.mkdir(group)
        except OSError:
            continue
        try:
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("1")
        except OSError:
            os.rmdir(group)
            continue
        try:
            yield f"open({os.path.join(group, 'cgroup.procs')!r}, 'w').write(str(os.getpid()))"
        finally:
            deadline = time.monotonic() + 10  # a launcher just killed may not have left it yet
            while True:
                try:
                    os.rmdir(group)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        return
    case.skipTest("root, and no pids cgroup to make")


def descriptors(pid: int) -> list:
    """What PID holds above its standard streams: pipes by their end, the rest by their name."""
    held = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        if int(fd) <= 2:
            continue
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("pipe:"):
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
            target = "pipe write" if flags & os.O_ACCMODE != os.O_RDONLY else "pipe read"
        held.append(target)
    return sorted(held)


def main() -> int:
    global LAUNCHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    LAUNCHER = os.path.abspath(args.launcher)
    if args.slow:
        os.environ["ZONEPOINT_SLOW"] = "1"
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args.names, module) if args.names else \
        loader.loadTestsFromModule(module)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
