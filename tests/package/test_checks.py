#!/usr/bin/env python3
"""The package checks' runner on its own (no root, nothing installed):

  python3 tests/package/test_checks.py
"""

import contextlib
import io
import os
import tempfile
import unittest

from checks import MockWorld, Runner, StepFailed, product, scratch


class RunnerTest(unittest.TestCase):
    def run_quietly(self, runner: Runner) -> tuple:
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = runner.run()
        return status, out.getvalue(), err.getvalue()

    def verdicts(self, runner: Runner) -> dict:
        return {name: check.verdict for name, check in runner.checks.items()}

    def test_verdicts_after_a_failure(self):
        # (stop first, the verdicts of: a value, a check failing, one coming after it, one taking the value)
        for stop_first, wanted in ((False, ["passed", "FAILED", "skipped", "passed"]),
                                   (True, ["passed", "FAILED", "not run", "not run"])):
            with self.subTest(stop_first=stop_first):
                runner = Runner("demo", stop_first)

                @runner.check
                def value():
                    return 7

                @runner.check
                def broken(value):
                    raise StepFailed("broken: on purpose")

                @runner.check(name="needs broken", after=[broken])
                def needs_broken():
                    pass

                @runner.check
                def later(value):
                    self.assertEqual(value, 7)

                status, out, err = self.run_quietly(runner)
                self.assertEqual(status, 1)
                self.assertEqual(list(self.verdicts(runner).values()), wanted)
                self.assertEqual(err.splitlines(), ["FAIL: broken: on purpose"])
                self.assertRegex(out, r"(?m)^  broken +FAILED .*broken: on purpose$")

    def test_a_crashed_check_fails_alone(self):
        runner = Runner("demo")
        runner.check(lambda: 1 // 0, name="crash")
        runner.check(lambda: None, name="later")
        status, _, err = self.run_quietly(runner)
        self.assertEqual((status, self.verdicts(runner)), (1, {"crash": "FAILED", "later": "passed"}))
        self.assertIn("FAIL: crash: ZeroDivisionError: integer division or modulo by zero", err)

    def test_fixtures_end_with_their_scope(self):
        events = []
        runner = Runner("demo")

        @runner.fixture
        def whole_run():
            events.append("enter run")
            yield "run"
            events.append("exit run")

        cells = runner.matrix(product(part=["a", "b"]), "{part}")

        @cells.fixture
        def part_fixture(part, whole_run):
            events.append(f"enter {part}")
            try:
                yield part
            finally:
                events.append(f"exit {part}")

        @cells.check
        def part_check(part_fixture):
            events.append(f"check {part_fixture}")
            if part_fixture == "a":
                raise StepFailed("a: on purpose")

        self.assertEqual(self.run_quietly(runner)[0], 1)
        self.assertEqual(events, ["enter run", "enter a", "check a", "exit a", "enter b", "check b", "exit b",
                                  "exit run"])

    def test_a_matrix_names_its_checks_and_gives_each_its_own(self):
        runner = Runner("demo")
        seen = []

        @runner.fixture
        def work():
            yield "/work"

        cells = runner.matrix(product(release=["r1", "r2"], arch=["x", "y"]), "{release}/{arch}")

        @cells.check
        def package(release, arch, work):
            return f"{work}/{release}-{arch}.deb"

        @cells.check(name="resolver on the {lists} lists", lists=["p", "q"])
        def resolver(package, lists):
            seen.append((package, lists))

        @runner.check(after=[resolver])
        def published():
            pass

        self.assertEqual(self.run_quietly(runner)[0], 0)
        self.assertEqual(list(runner.checks)[:4], ["work", "r1/x: package", "r1/x: resolver on the p lists",
                                                   "r1/x: resolver on the q lists"])
        self.assertEqual(len(runner.checks), 1 + 4 * 3 + 1)
        self.assertEqual(seen[:3], [("/work/r1-x.deb", "p"), ("/work/r1-x.deb", "q"), ("/work/r1-y.deb", "p")])
        self.assertEqual(len(runner.checks["published"].after), 8)

    def test_parameters_make_checks_by_their_values(self):
        runner = Runner("demo")
        runner.check(lambda mode, status: None, name="stop ({mode})", mode=["once", "every"], status=[0])
        self.assertEqual(self.run_quietly(runner)[0], 0)
        self.assertEqual(list(runner.checks), ["stop (once)", "stop (every)"])

    def test_a_fixture_that_cannot_end_fails_the_run(self):
        runner = Runner("demo")

        @runner.fixture
        def stuck():
            yield None
            raise OSError("busy")

        runner.check(lambda stuck: None, name="later")
        status, _, err = self.run_quietly(runner)
        self.assertEqual((status, self.verdicts(runner)), (1, {"stuck": "passed", "later": "passed"}))
        self.assertIn("FAIL: taking a fixture down: busy", err)

    def test_declarations_refused(self):
        def one():
            pass

        def made_twice():
            pass

        for name, declare, words in (
                ("the same name", lambda r: r.check(lambda: None, name="one"), "two checks are named one"),
                ("a need declared nowhere", lambda r: r.check(lambda none: None, name="two"),
                 "two needs none, declared nowhere"),
                ("after one declared nowhere", lambda r: r.check(lambda: None, name="three", after=[made_twice]),
                 "three comes after made_twice, declared nowhere"),
                ("a need made twice", lambda r: (r.check(made_twice, name="twice {n}", n=[1, 2]),
                                                 r.check(lambda made_twice: None, name="four")),
                 "four needs made_twice, which is made 2 times")):
            with self.subTest(name), self.assertRaisesRegex(ValueError, words):
                runner = Runner("demo")
                runner.check(one)
                declare(runner)
                runner.run()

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
