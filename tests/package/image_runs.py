"""The container's behaviour, as image.py checks it under podman against the mock world: one run, a
refused key, podman stop in both modes, the scheduled mode and compose's health check; and each
foreign architecture's files run alone, in a chroot holding nothing but them, under qemu-user. The
container storage of the run's own, in which it all happens."""

import contextlib
import json
import os
import re
import shutil
import sys
import time

import checks
from checks import ROOT, MockWorld, StepFailed, note
from image_files import USER, run
from buildlib.containers import private_container_storage
from buildlib.host import Failed
from buildlib.releases import QEMU

# podman on this kind of machine: runc (crun refuses its cgroups) and explicit limits.
PODMAN_RUN = ["podman", "run", "--pull=never", "--runtime", "runc", "--ulimit", "nofile=1024:1024",
              "--ulimit", "nproc=1024:1024", "--network=host"]


class PrivateStorage:
    """podman and buildah use a container storage under FOLDER, and their state beside it; at the
    end, only ever this storage's containers and images are removed."""

    def __init__(self, folder: str):
        self.folder = folder
        self.names = []  # the containers this run names

    def __enter__(self) -> "PrivateStorage":
        self.before = {name: os.environ.get(name) for name in ("CONTAINERS_STORAGE_CONF", "CONTAINERS_CONF")}
        try:
            private_container_storage(self.folder)
        except Failed as e:
            raise StepFailed(e.why) from e
        return self

    def __exit__(self, *exc) -> None:
        for name in self.names:
            run(["podman", "rm", "-f", name], check=False)
        if os.environ.get("CONTAINERS_STORAGE_CONF") == os.path.join(self.folder, "storage.conf"):
            run(["podman", "rm", "-af"], check=False)
            run(["buildah", "rm", "--all"], check=False)
            run(["podman", "rmi", "-af"], check=False)
        for name, value in self.before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    def name_for(self, mode: str) -> str:
        self.names.append(f"zonepoint-test-{mode}-{os.getpid()}-{len(self.names)}")
        return self.names[-1]


class World(MockWorld):
    """The mock world, with podman's arguments for a run against it."""

    def __init__(self, work: str, *options: str):
        shutil.rmtree(os.path.join(work, "state"), ignore_errors=True)
        super().__init__(os.path.join(work, "state"), *options)

    def __enter__(self) -> "World":
        super().__enter__()
        self.env = os.path.join(self.state, "env.json")
        os.chown(self.env, USER, USER)
        os.chmod(self.env, 0o400)
        # With a .env of its own (peer), or with the world's (world).
        self.peer = ["-v", f"{self.state}/ca.pem:/config/ca.pem:ro", "-e", "SSL_CERT_FILE=/config/ca.pem",
                     "-e", f"HTTPS_PROXY=http://127.0.0.1:{self.port}"]
        self.world = [*self.peer, "-v", f"{self.env}:/config/.env:ro"]
        return self


def no_secret_in(world: MockWorld, *texts: str) -> None:
    if any(key in text for key in world.keys for text in texts):
        raise StepFailed("a key was printed")


def show(*texts: str) -> None:
    for text in texts:
        if text.strip():
            print("   " + "\n   ".join(text.rstrip("\n").splitlines()), flush=True)


def stop_and_expect(name: str, status: int) -> None:
    """podman stop sends SIGTERM, then SIGKILL after the grace period: 137 means the signal was lost."""
    started = time.monotonic()
    run(["podman", "stop", "-t", "10", name])
    code = run(["podman", "inspect", "--format", "{{.State.ExitCode}}", name]).stdout.strip()
    print(f"   podman stop: {(time.monotonic() - started) * 1000:.0f} ms, exit status {code}", flush=True)
    if code != str(status):
        raise StepFailed(f"exit status {code} after podman stop, not {status}")


def one_run(work: str) -> None:
    note("one run")
    with World(work) as world:
        proc = run([*PODMAN_RUN, "--rm", *world.world, "zonepoint:latest"], check=False)
        show(proc.stdout)
        if proc.stderr:
            raise StepFailed(f"the run wrote to stderr: {proc.stderr.strip()}")
        for line in ("UPDATED example.com", "UPDATED home.example.com"):
            if line not in proc.stdout.splitlines():
                raise StepFailed(f"no line '{line}'")
        if world.stale_left():
            raise StepFailed("stale records left")
        no_secret_in(world, proc.stdout, proc.stderr)


def wrong_key_env(world: World, work: str) -> str:
    """A copy of the world's .env with a wrong secret key, readable by the image's user."""
    with open(world.env) as f:
        wrong = dict(json.load(f), secretapikey="wrong")
    path = os.path.join(work, "wrong.json")
    with open(path, "w") as f:
        json.dump(wrong, f)
    os.chown(path, USER, USER)
    return path


def wrong_key(work: str) -> None:
    note("a wrong key: exit status 1")
    with World(work) as world:
        wrong_env = wrong_key_env(world, work)
        proc = run([*PODMAN_RUN, "--rm", *world.peer, "-v", f"{wrong_env}:/config/.env:ro", "zonepoint:latest"],
                   check=False)
        show(proc.stderr)
        if proc.returncode != 1:
            raise StepFailed(f"exit status {proc.returncode}, not 1")
        if "Invalid API key" not in proc.stderr:
            raise StepFailed("no 'Invalid API key' in the report")
        no_secret_in(world, proc.stdout, proc.stderr)


# The modes podman stops during a run: the container's arguments, and the exit status it must end with.
STOPPED = {"once": ([], 143), "every": (["every", "1h"], 0)}


def stopped_during_run(work: str, storage: PrivateStorage, mode: str) -> None:
    args, expected = STOPPED[mode]
    note(f"podman stop during a run ({mode})")
    with World(work, "--stall-address") as world:
        name = storage.name_for(mode)
        run([*PODMAN_RUN, "-d", "--name", name, *world.world, "zonepoint:latest", *args])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and world.requests_to("^/$") < 1:
            time.sleep(0.1)
        if world.requests_to("^/$") < 1:
            raise StepFailed(f"{mode}: the run did not reach the address service")
        print(f"   {mode}: the run is waiting for the address service")
        stop_and_expect(name, expected)
        run(["podman", "rm", name])


def scheduled(work: str, storage: PrivateStorage) -> None:
    note("scheduled mode: every 2s, the first run failing; then podman stop between runs")
    with World(work, "--fail-first", "1") as world:
        name = storage.name_for("every")
        run([*PODMAN_RUN, "-d", "--name", name, *world.world, "zonepoint:latest", "every", "2s"])
        # Three runs (five retrieves) take about 4 s; at most 20 s are given, by the clock, so that
        # a slower schedule shows as fewer runs however busy the machine is.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and world.requests_to("/retrieve/") < 5:
            time.sleep(0.1)
        logs = run(["podman", "logs", name])
        stop_and_expect(name, 0)
        show(logs.stdout, logs.stderr)
        out = logs.stdout.splitlines()
        if sum(line.startswith("SERVER IP: ") for line in out) < 3:
            raise StepFailed("fewer than three runs")
        if "Response failed with status code: 500" not in logs.stderr:
            raise StepFailed("the first run did not fail")
        if "UPDATED example.com" not in out:
            raise StepFailed("the next run did not update")
        if "example.com is up to date" not in out:
            raise StepFailed("the run after it did not find it done")
        no_secret_in(world, logs.stdout, logs.stderr)
        run(["podman", "rm", name])


def compose_health_check() -> tuple:
    """The health check of container/compose.yaml: its command, as podman's --health-cmd takes it
    (a JSON array: the image has no shell), and how many failures make the container unhealthy."""
    with open(os.path.join(ROOT, "container/compose.yaml")) as f:
        compose = f.read()
    found, retries = re.search(r"^ *test: (\[.*\])$", compose, re.M), re.search(r"^ *retries: (\d+)$", compose, re.M)
    if not found or not retries:
        raise StepFailed("container/compose.yaml has no healthcheck test and retries")
    command = json.loads(found.group(1))
    if command[:1] != ["CMD"]:
        raise StepFailed(f"the compose healthcheck is not run without a shell: {found.group(1)}")
    return json.dumps(command[1:]), retries.group(1)


def health(work: str, storage: PrivateStorage) -> None:
    note("health: compose's healthcheck, healthy after a good run and unhealthy after a failing one")
    command, retries = compose_health_check()
    print(f"   --health-cmd '{command}' --health-retries {retries}")
    with World(work) as world:
        wrong_env = wrong_key_env(world, work)
        # The good run read-only, as compose runs it (podman then gives /tmp a tmpfs), the failing
        # one on the image's own /tmp.
        for case, env, options, healthy in (("a good run", world.env, ["--read-only"], True),
                                            ("a wrong key", wrong_env, [], False)):
            name = storage.name_for("health")
            run([*PODMAN_RUN, "-d", "--name", name, *options, "--health-cmd", command, "--health-retries", retries,
                 "--health-interval", "disable",
                 *world.peer, "-v", f"{env}:/config/.env:ro", "zonepoint:latest", "every", "1h"])
            # The run takes a second or two; the record comes at its end.
            deadline, said = time.monotonic() + 60, ""
            while time.monotonic() < deadline:
                said = run(["podman", "exec", name, *json.loads(command)], check=False).stdout
                if "no run has ended yet" not in said:
                    break
                time.sleep(0.2)
            checked = run(["podman", "healthcheck", "run", name], check=False)
            state = run(["podman", "inspect", "--format", "{{.State.Health.Status}}", name]).stdout.strip()
            logs = run(["podman", "logs", name])
            print(f"   {case}: podman healthcheck run: exit status {checked.returncode}"
                  f" {checked.stdout.strip()}; podman inspect: {state}")
            show(said)
            no_secret_in(world, said, logs.stdout, logs.stderr)
            stop_and_expect(name, 0)
            run(["podman", "rm", name])
            if "no run has ended yet" in said:
                raise StepFailed(f"{case}: no run recorded within 60 s")
            if (checked.returncode == 0) != healthy or state != ("healthy" if healthy else "unhealthy"):
                raise StepFailed(f"{case}: {state} (podman healthcheck run: {checked.returncode}), not "
                                 f"{'healthy' if healthy else 'unhealthy'}")
            # The run's output reached the log, and the record ends with what it said last there:
            # its last progress line, or its failure report.
            if healthy != ("UPDATED home.example.com" in logs.stdout.splitlines()) or \
                    healthy == ("Invalid API key" in logs.stderr):
                raise StepFailed(f"{case}: the run's output did not reach the log")
            last = (logs.stdout if healthy else logs.stderr).splitlines()[-1]
            if f"last line: {last}" not in said.splitlines():
                raise StepFailed(f"{case}: the record's last line is not the run's: {last}")


# Runs the program as the image's user in /config of a chroot (chroot(1) would leave it in /).
JAILED = """import os, sys
os.chroot(sys.argv[1]); os.chdir("/config"); os.setgroups([]); os.setgid(65532); os.setuid(65532)
os.execve("/qemu", ["/qemu", "/usr/bin/zonepoint"], {"HTTPS_PROXY": sys.argv[2], "SSL_CERT_FILE": "/config/ca.pem"})
"""


@contextlib.contextmanager
def jail(work: str, arch: str):
    """A copy of ARCH's files with nothing beside them but its emulator."""
    folder = os.path.join(work, f"jail-{arch}")
    try:
        run(["cp", "-a", os.path.join(ROOT, "build/image", arch, "root"), folder])
        shutil.copy(shutil.which(QEMU[arch]), os.path.join(folder, "qemu"))
        yield folder
    finally:
        checks.remove_tree(folder)


def foreign_files(work: str, arch: str) -> None:
    note(f"{arch}'s files alone, under qemu-user")
    with World(work) as world, jail(work, arch) as root:
        shutil.copy(os.path.join(world.state, "ca.pem"), os.path.join(root, "config/ca.pem"))
        shutil.copy(world.env, os.path.join(root, "config/.env"))
        os.chown(os.path.join(root, "config/.env"), USER, USER)
        proc = run([sys.executable, "-c", JAILED, root, f"http://127.0.0.1:{world.port}"], check=False)
        show(proc.stdout, proc.stderr)
        if proc.returncode != 0:
            raise StepFailed(f"{arch}: the run ended with status {proc.returncode}")
        if "UPDATED home.example.com" not in proc.stdout.splitlines():
            raise StepFailed(f"{arch}: no update")
        if world.stale_left():
            raise StepFailed(f"{arch}: stale records left")
        status = run(["chroot", root, "/qemu", "/usr/bin/zonepoint-container", "every", "5x"], check=False).returncode
        if status != 2:
            raise StepFailed(f"{arch}: entry point answered {status} to a bad interval")
        print(f"   {arch}: the entry point answers 2 to a bad interval")
