"""The package checks' runner, their one command runner and their fixtures.

A check script declares its checks as functions whose parameters name what they need: fixtures (a
scratch folder, a release root, the mock world, a booted system), made by context managers, and the
checks whose results they take; a matrix makes a set of them once per release or architecture. The
runner runs them in order and goes on after a failure: a check whose need
failed is skipped, every other one still runs and reports. It ends with a table of every check, its
verdict and its time, and a FAIL: line for each failed check. With --stop-first (or
ZONEPOINT_STOP_FIRST=1 in the environment) it stops at the first failure instead.
"""

import argparse
import contextlib
import ctypes
import inspect
import itertools
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
# The build's own Python (the releases' table, buildlib.releases) for every check script.
sys.path.insert(0, os.path.join(ROOT, "scripts"))
# Inside a root: nothing of the caller's environment but a path and a locale.
CLEAN_ENV = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"]
ADDRESS = "203.0.113.7"  # the mock world's public address for this machine


class StepFailed(Exception):
    """Ends a check; its text is the failing step and why."""


def note(title: str) -> None:
    print(f"== {title}", flush=True)


def run(command: list, *, title: str = None, expect: str = None, statuses: tuple = (0,), check: bool = True,
        apart: bool = False, log: str = None, timeout: float = 1800, input: str = None,
        **kwargs) -> subprocess.CompletedProcess:
    """Runs COMMAND and returns it ended, its output as text (with the errors, unless APART).
    A TITLE makes it a step: shown with its command and time, and, when it fails, ended with the
    end of its output. Unless CHECK is false, its exit status must be one of STATUSES and EXPECT,
    a pattern, must be found in its output; LOG keeps the output in a file."""
    if title:
        note(title)
        print("   $ " + " ".join(command), flush=True)
    started = time.monotonic()
    try:
        proc = subprocess.run(command, stdin=subprocess.DEVNULL if input is None else None, input=input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE if apart else subprocess.STDOUT,
                              text=True, errors="replace", timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        raise StepFailed(f"{title or ' '.join(command)}: no end after {timeout:.0f} s") from e
    if log:
        with open(log, "w") as f:
            f.write(proc.stdout)
    seconds = time.monotonic() - started
    bad_status = proc.returncode not in statuses
    if check and (bad_status or (expect and not re.search(expect, proc.stdout, re.M))):
        why = f"exit status {proc.returncode}" if bad_status else f"no line matching {expect!r}"
        if not title:
            raise StepFailed(f"{' '.join(command)}: {why}: {(proc.stderr if apart else proc.stdout).strip()}")
        tail = "\n".join(proc.stdout.splitlines()[-40:])
        raise StepFailed(f"{title}: {why} ({seconds:.0f} s); the end of its output:\n{tail}")
    if title:
        print(f"   ({seconds:.0f} s)", flush=True)
    return proc


def step(title: str, command: list, **kwargs) -> str:
    """Runs COMMAND as a step (see run); returns its output."""
    return run(command, title=title, **kwargs).stdout


def inside(root: str, *command: str, env: tuple = (), mounts: bool = False) -> list:
    """COMMAND run as root inside ROOT, with a clean environment (and ENV). With MOUNTS, in a mount
    and process namespace of its own, /proc and /dev mounted in the root for as long as it runs."""
    jailed = ["chroot", root, "env", "-i", *CLEAN_ENV, *env, *command]
    if not mounts:
        return jailed
    return ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private", "sh", "-ec",
            'mount -t proc proc "$1/proc"; mount --rbind /dev "$1/dev"; shift; exec "$@"', "sh", root, *jailed]


def remove_tree(folder: str) -> None:
    # --one-file-system: a mount left in a root is never followed into this machine's files.
    run(["rm", "-rf", "--one-file-system", folder], check=False)


@contextlib.contextmanager
def scratch(name: str):
    """A folder of its own under /var/tmp (roots are large), removed with all it holds."""
    folder = tempfile.mkdtemp(prefix=f"zonepoint-{name}-", dir="/var/tmp")
    try:
        yield folder
    finally:
        remove_tree(folder)


# mmdebstrap in a mount namespace of its own: no mount of a root outlives it, even when killed.
PRIVATE_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
AUTOMOUNT = "/usr/share/mmdebstrap/hooks/file-mirror-automount"


@contextlib.contextmanager
def release_root(title: str, target: str, release: str, sources: list, *options: str):
    """TARGET (a folder, or a tarball's name), made by mmdebstrap from RELEASE's SOURCES with
    OPTIONS, as a step named TITLE; removed afterwards."""
    try:
        step(title, [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", *options, release, target, *sources])
        yield target
    finally:
        remove_tree(target)


class _Inotify:
    """The file names that land in a folder, as the kernel reports them."""
    MOVED_TO, CLOSE_WRITE = 0x80, 0x08

    def __init__(self, folder: str):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), self.MOVED_TO | self.CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def names(self) -> list:
        data, names = os.read(self.fd, 65536), []
        while data:
            length = int.from_bytes(data[12:16], sys.byteorder)
            names.append(data[16:16 + length].rstrip(b"\0").decode())
            data = data[16 + length:]
        return names

    def close(self) -> None:
        os.close(self.fd)


class MockWorld:
    """tests/e2e/serve.py: the address service, the registrar and a proxy to both, on 127.0.0.1.
    As a context manager: ready once the server has published its port (its last step before
    serving), which the kernel tells as it happens; stopped at the end."""
    START_SECONDS = 60

    def __init__(self, state: str, *options: str):
        self.state, self.options, self.process = state, options, None

    def __enter__(self) -> "MockWorld":
        os.makedirs(self.state, exist_ok=True)
        watch = _Inotify(self.state)
        try:
            self.process = subprocess.Popen(["python3", os.path.join(ROOT, "tests/e2e/serve.py"), "--state",
                                             self.state, *self.options], stdin=subprocess.DEVNULL)
            ended = os.pidfd_open(self.process.pid)
            try:
                self._wait_for_port(watch, ended)
            finally:
                os.close(ended)
        except BaseException:
            self.stop()
            raise
        finally:
            watch.close()
        with open(os.path.join(self.state, "port")) as f:
            self.port = f.read().strip()
        with open(os.path.join(self.state, "env.json")) as f:
            settings = json.load(f)
        # The keys it accepts, as it gives them to the program: what must never be printed.
        self.keys = [settings["apikey"], settings["secretapikey"]]
        return self

    def _wait_for_port(self, watch: _Inotify, ended: int) -> None:
        deadline = time.monotonic() + self.START_SECONDS
        while True:
            left = deadline - time.monotonic()
            ready = select.select([watch.fd, ended], [], [], max(left, 0))[0]
            if watch.fd in ready and "port" in watch.names():
                return
            if ended in ready:
                raise StepFailed(f"the mock world did not start: it ended with status {self.process.wait()}")
            if not ready:
                raise StepFailed("the mock world did not start")

    def __exit__(self, *exc) -> None:
        self.stop()

    def stale_left(self) -> int:
        """How many A records do not hold this machine's address yet."""
        with open(os.path.join(self.state, "zones.json")) as f:
            zones = json.load(f)
        return sum(r["type"] == "A" and r["content"] != ADDRESS for records in zones.values() for r in records)

    def requests_to(self, pattern: str) -> int:
        """How many requests for paths matching PATTERN the mock world has answered."""
        try:
            with open(os.path.join(self.state, "requests.json")) as f:
                return sum(bool(re.search(pattern, r["path"])) for r in json.load(f))
        except (OSError, ValueError):
            return 0

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Check:
    """One line of the runner's table: a check, or a fixture, as one cell of its matrix makes it."""

    def __init__(self, name: str, function, scope: str, fixture: bool):
        self.name, self.function, self.scope, self.fixture = name, function, scope, fixture
        self.needs, self.after = {}, []  # parameter: the check giving it; checks that must pass first
        self.verdict, self.seconds, self.why, self.value = "not run", 0.0, "", None


class Given:
    """A value a check takes as it is (a matrix's release or architecture): always there."""
    verdict = "passed"

    def __init__(self, value):
        self.value = value


class Declared:
    """A function declared as a check or a fixture: its parameters name what it needs; AFTER names the
    functions whose checks must pass first (every one of them, where a matrix or PARAMS made several);
    PARAMS make one check per combination of their values, each given to the function by its name."""

    def __init__(self, function, name: str, after, scope: str, fixture: bool, params: dict):
        if fixture and inspect.isgeneratorfunction(function):
            function = contextlib.contextmanager(function)
        self.function, self.key, self.fixture = function, function.__name__, fixture
        self.name = name or self.key.replace("_", " ")
        self.after = [f.__name__ for f in after]
        self.scope, self.params = scope, params
        # Each parameter names a need (one with a default value is the function's own option).
        self.needs = [p.name for p in inspect.signature(function).parameters.values() if p.default is p.empty]

    def combinations(self) -> list:
        return product(**self.params)


def _decorator(declare, function, kwargs):
    """FUNCTION declared at once (@x.check), or a decorator that declares what it is given
    (@x.check(name=..., after=...))."""
    if function is not None:
        declare(function, **kwargs)
        return function

    def decorate(f):
        declare(f, **kwargs)
        return f
    return decorate


class Matrix:
    """Checks made once for each CELL (a release, a release and an architecture): a check declared on the
    matrix is run in every cell, named "CELL: NAME" (or as NAMED says), and its parameters take the cell's
    own values (release, arch...), then the checks of the same cell, then the runner's. A cell's checks run
    together, and its fixtures end with it."""

    def __init__(self, cells: list, title: str, named: str):
        self.cells, self.title, self.named, self.declared = cells, title, named, []

    def check(self, function=None, *, name: str = "", after=(), **params):
        return _decorator(self._declare, function, dict(name=name, after=after, params=params, fixture=False))

    def fixture(self, function=None, *, name: str = "", after=(), **params):
        return _decorator(self._declare, function, dict(name=name, after=after, params=params, fixture=True))

    def _declare(self, function, name, after, params, fixture) -> None:
        self.declared.append(Declared(function, name, after, "", fixture, params))


def product(**axes) -> list:
    """The cells of every combination of AXES' values: product(release=[...], arch=[...])."""
    names = list(axes)
    return [dict(zip(names, values)) for values in itertools.product(*(axes[n] for n in names))]


class Runner:
    """Checks by name, run in the order declared. A check is a function whose parameters name what it
    needs: the fixtures and checks declared before it, by their functions' names, whose values it takes;
    it runs once those and the functions it comes AFTER have passed. A fixture is one whose function is a
    generator (or gives a context manager), entered once and left when the checks of its SCOPE (its
    matrix's cell, or a name given) have all run. A matrix makes the checks declared on it once per cell."""

    def __init__(self, title: str, stop_first: bool = False):
        self.title = title
        self.stop_first = stop_first or os.environ.get("ZONEPOINT_STOP_FIRST") == "1"
        self.declared, self.values = [], {}
        self._checks = None
        self.teardown_failed = False

    def check(self, function=None, *, name: str = "", after=(), scope: str = "", **params):
        return _decorator(self._declare, function, dict(name=name, after=after, scope=scope, params=params,
                                                         fixture=False))

    def fixture(self, function=None, *, name: str = "", after=(), scope: str = "", **params):
        return _decorator(self._declare, function, dict(name=name, after=after, scope=scope, params=params,
                                                         fixture=True))

    def given(self, **values) -> None:
        """VALUES (a version, a tag) that any check may take by name, as they are: not checks themselves."""
        self.values.update(values)

    def matrix(self, cells: list, title: str, named: str = "{cell}: {check}") -> Matrix:
        """Checks made once per cell of CELLS (dicts of values, see product), each cell called TITLE
        formatted with its values."""
        matrix = Matrix(cells, title, named)
        self._add(matrix)
        return matrix

    def _declare(self, function, name, after, scope, params, fixture) -> None:
        self._add(Declared(function, name, after, scope, fixture, params))

    def _add(self, item) -> None:
        if self._checks is not None:
            raise ValueError("checks declared after the run began")
        self.declared.append(item)

    @property
    def checks(self) -> dict:
        """Every check, by the name the table gives it, in the order they run."""
        if self._checks is None:
            self._checks = self._expand()
        return self._checks

    def _expand(self) -> dict:
        checks, made = {}, {}  # made: a function's name to the checks it made
        for item in self.declared:
            if isinstance(item, Matrix):
                for cell in item.cells:
                    title = item.title.format(**cell)
                    local = {}
                    for declared in item.declared:
                        for values in declared.combinations():
                            name = item.named.format(cell=title, check=declared.name.format(**cell, **values))
                            self._make(checks, declared, name, title, {**self.values, **cell, **values},
                                       [local, made], local)
                for declared in item.declared:
                    made.setdefault(declared.key, [])
                    made[declared.key] += [c for c in checks.values() if c.function is declared.function
                                           and c not in made[declared.key]]
            else:
                for values in item.combinations():
                    self._make(checks, item, item.name.format(**values), item.scope, {**self.values, **values},
                               [made], made)
        return checks

    def _make(self, checks: dict, declared: Declared, name: str, scope: str, values: dict, where: list,
              into: dict) -> None:
        if name in checks:
            raise ValueError(f"two checks are named {name}")
        check = Check(name, declared.function, scope, declared.fixture)
        for need in declared.needs:
            if need in values:
                check.needs[need] = Given(values[need])
                continue
            found = next((w[need] for w in where if need in w), None)
            if not found:
                raise ValueError(f"{name} needs {need}, declared nowhere before it")
            if len(found) > 1:
                raise ValueError(f"{name} needs {need}, which is made {len(found)} times: name one of them")
            check.needs[need] = found[0]
        for after in declared.after:
            found = next((w[after] for w in where if after in w), None)
            if not found:
                raise ValueError(f"{name} comes after {after}, declared nowhere before it")
            check.after += found
        checks[name] = check
        into.setdefault(declared.key, []).append(check)

    def run(self) -> int:
        stacks, stopped = {}, False
        try:
            for check in self.checks.values():
                # A scope's fixtures end as soon as the next check belongs to another scope.
                for scope in [s for s in stacks if s not in ("", check.scope)]:
                    self._close(stacks.pop(scope))
                if stopped:
                    check.verdict = "not run"
                    continue
                self._run_one(check, stacks.setdefault(check.scope, contextlib.ExitStack()))
                stopped = check.verdict == "FAILED" and self.stop_first
        finally:
            for stack in reversed(list(stacks.values())):
                self._close(stack)
        self.table()
        return 1 if self.teardown_failed or any(c.verdict == "FAILED" for c in self.checks.values()) else 0

    def _run_one(self, check: Check, stack: contextlib.ExitStack) -> None:
        failed = [c.name for c in [*check.needs.values(), *check.after] if c.verdict != "passed"]
        if failed:
            check.verdict, check.why = "skipped", "needs " + ", ".join(dict.fromkeys(failed))
            print(f"-- {check.name}: skipped, as {check.why} (which did not pass)", flush=True)
            return
        print(f"-- {check.name}", flush=True)
        started = time.monotonic()
        try:
            values = {need: given.value for need, given in check.needs.items()}
            if check.fixture:
                check.value = stack.enter_context(check.function(**values))
            else:
                check.value = check.function(**values)
            check.verdict = "passed"
        except StepFailed as e:
            check.verdict, check.why = "FAILED", str(e)
            print(f"FAIL: {e}", file=sys.stderr, flush=True)
        except Exception as e:  # noqa: BLE001 - a check that breaks is a failed check; the others go on
            check.verdict, check.why = "FAILED", f"{check.name}: {type(e).__name__}: {e}"
            traceback.print_exc()
            print(f"FAIL: {check.why}", file=sys.stderr, flush=True)
        check.seconds = time.monotonic() - started

    def _close(self, stack: contextlib.ExitStack) -> None:
        try:
            stack.close()
        except Exception as e:  # noqa: BLE001 - a fixture that could not be taken down: said, not hidden
            traceback.print_exc()
            print(f"FAIL: taking a fixture down: {e}", file=sys.stderr, flush=True)
            self.teardown_failed = True

    def table(self) -> None:
        checks = list(self.checks.values())
        width = max([len(c.name) for c in checks] + [5])
        lines = [f"{self.title}: {len(checks)} checks", f"  {'check':<{width}}  {'verdict':<8} {'time':>6}"]
        for c in checks:
            why = c.why.splitlines()[0] if c.why else ""
            shown = f"{c.seconds:5.0f} s" if c.verdict in ("passed", "FAILED") else "     -"
            lines.append(f"  {c.name:<{width}}  {c.verdict:<8} {shown}" + (f"  {why[:100]}" if why else ""))
        counts = {v: sum(c.verdict == v for c in checks) for v in ("passed", "FAILED", "skipped", "not run")}
        lines.append("  " + ", ".join(f"{n} {v}" for v, n in counts.items() if n))
        print("\n".join(lines), flush=True)


def arguments(parser) -> None:
    """The runner's own options, on a check script's command line."""
    parser.add_argument("--stop-first", action="store_true",
                        help="stop at the first failed check (also: ZONEPOINT_STOP_FIRST=1)")


def command_line(script: str, name: str, choices, why_root: str, more=None) -> argparse.Namespace:
    """A check script's command line: NAME, any of CHOICES (all of them when none is given), MORE's options and
    the runner's; the script needs root, for WHY_ROOT."""
    parser = argparse.ArgumentParser()
    parser.add_argument(name, nargs="*", default=list(choices))
    if more:
        more(parser)
    arguments(parser)
    args = parser.parse_args()
    unknown = [chosen for chosen in getattr(args, name) if chosen not in choices]
    if unknown:
        parser.error(f"not one of {', '.join(choices)}: {' '.join(unknown)}")
    if os.geteuid() != 0:
        sys.exit(f"{script} needs root ({why_root})")
    return args
