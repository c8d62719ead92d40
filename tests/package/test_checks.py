#!/usr/bin/env python3
"""The package checks' runner on its own (no root, nothing installed):

  python3 tests/package/test_checks.py
"""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import MockWorld, Runner, StepFailed, scratch  # noqa: E402


def fails(why: str):
    def check(*values):
        raise StepFailed(why)
    return check


class RunnerTest(unittest.TestCase):
    def run_quietly(self, runner: Runner) -> tuple:
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = runner.run()
        return status, out.getvalue(), err.getvalue()

    def verdicts(self, runner: Runner) -> dict:
        return {name: check.verdict for name, check in runner.checks.items()}

    def test_verdicts_after_a_failure(self):
        # (stop first, the verdicts of: a value, a check failing, one needing it, one after the failure)
        for stop_first, wanted in ((False, ["passed", "FAILED", "skipped", "passed"]),
                                   (True, ["passed", "FAILED", "not run", "not run"])):
            with self.subTest(stop_first=stop_first):
                runner = Runner("demo", stop_first)
                runner.check("value", lambda: 7)
                runner.check("broken", fails("broken: on purpose"), "value")
                runner.check("needs broken", lambda: None, after=["broken"])
                runner.check("later", lambda value: self.assertEqual(value, 7), "value")
                status, out, err = self.run_quietly(runner)
                self.assertEqual(status, 1)
                self.assertEqual(list(self.verdicts(runner).values()), wanted)
                self.assertEqual(err.splitlines(), ["FAIL: broken: on purpose"])
                self.assertRegex(out, r"(?m)^  broken +FAILED .*broken: on purpose$")

    def test_a_crashed_check_fails_alone(self):
        runner = Runner("demo")
        runner.check("crash", lambda: 1 // 0)
        runner.check("later", lambda: None)
        status, _, err = self.run_quietly(runner)
        self.assertEqual((status, self.verdicts(runner)), (1, {"crash": "FAILED", "later": "passed"}))
        self.assertIn("FAIL: crash: ZeroDivisionError: integer division or modulo by zero", err)

    def test_fixtures_end_with_their_scope(self):
        events = []

        @contextlib.contextmanager
        def fixture(name):
            events.append(f"enter {name}")
            yield name
            events.append(f"exit {name}")

        runner = Runner("demo")
        runner.fixture("whole run", lambda: fixture("run"))
        for scope in ("a", "b"):
            runner.fixture(f"{scope} fixture", lambda s=scope: fixture(s), scope=scope)
            runner.check(f"{scope} check", lambda value, s=scope: events.append(f"check {value}"),
                         f"{scope} fixture", scope=scope)
        self.assertEqual(self.run_quietly(runner)[0], 0)
        self.assertEqual(events, ["enter run", "enter a", "check a", "exit a", "enter b", "check b", "exit b",
                                  "exit run"])

    def test_a_fixture_that_cannot_end_fails_the_run(self):
        @contextlib.contextmanager
        def stuck():
            yield None
            raise OSError("busy")

        runner = Runner("demo")
        runner.fixture("stuck", stuck)
        runner.check("later", lambda: None)
        status, _, err = self.run_quietly(runner)
        self.assertEqual((status, self.verdicts(runner)), (1, {"stuck": "passed", "later": "passed"}))
        self.assertIn("FAIL: taking a fixture down: busy", err)

    def test_declarations_refused(self):
        runner = Runner("demo")
        runner.check("one", lambda: None)
        for name, function, needs, words in (("one", lambda: None, (), "two checks are named one"),
                                             ("two", lambda: None, ("none",), "declared nowhere"),
                                             ("three", lambda: None, ("one",), "takes 0 values for its 1 needs")):
            with self.subTest(name=name), self.assertRaisesRegex(ValueError, words):
                runner.check(name, function, *needs)

    def test_the_mock_world_is_ready_when_it_says_so(self):
        with scratch("test-checks") as folder, MockWorld(os.path.join(folder, "state")) as world:
            with open(os.path.join(world.state, "port")) as f:
                self.assertEqual(f.read().strip(), world.port)
            self.assertEqual(len(world.keys), 2)
            self.assertEqual(world.requests_to("."), 0)
        with tempfile.TemporaryDirectory() as folder, self.assertRaisesRegex(StepFailed, "ended with status 2"):
            with contextlib.redirect_stderr(io.StringIO()), MockWorld(folder, "--no-such-option"):
                pass


if __name__ == "__main__":
    unittest.main()
