"""What the package checks share: one step runner, which prints each step and its time and ends
the check with the step that failed and why, and the facts about this machine's archives and the
program's packages that the checks compare with."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
# mmdebstrap in a mount namespace of its own: no mount of a root outlives it, even when killed.
PRIVATE_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
# What each release calls the libraries the program links, and its version number.
CURL = {"bookworm": "libcurl4", "trixie": "libcurl4t64"}
SSL = {"bookworm": "libssl3", "trixie": "libssl3t64"}
NUMBER = {"bookworm": 12, "trixie": 13}
QEMU = {"arm64": "qemu-aarch64-static", "armhf": "qemu-arm-static"}
ADDRESS = "203.0.113.7"  # the mock world's public address for this machine


class StepFailed(Exception):
    """Ends a check; its text is the failing step and why."""


def note(title: str) -> None:
    print(f"== {title}", flush=True)


def step(title: str, command: list, *, expect: str = None, log: str = None, timeout: float = 1800,
         statuses: tuple = (0,), **kwargs) -> str:
    """Runs one step; its output goes to LOG (or is kept) and is shown when the step fails.
    Its exit status must be one of STATUSES, and EXPECT, a pattern, must be found in the output."""
    note(title)
    print("   $ " + " ".join(command), flush=True)
    started = time.monotonic()
    try:
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        raise StepFailed(f"{title}: no end after {timeout:.0f} s") from e
    output = proc.stdout.decode("utf-8", "replace")
    if log:
        with open(log, "w") as f:
            f.write(output)
    seconds = time.monotonic() - started
    if proc.returncode not in statuses or (expect and not re.search(expect, output, re.M)):
        tail = "\n".join(output.splitlines()[-40:])
        why = f"exit status {proc.returncode}" if proc.returncode not in statuses else f"no line matching {expect!r}"
        raise StepFailed(f"{title}: {why} ({seconds:.0f} s); the end of its output:\n{tail}")
    print(f"   ({seconds:.0f} s)", flush=True)
    return output


def _lib(script: str, *args: str) -> str:
    return subprocess.run(["bash", "-c", "source scripts/lib.sh && " + script, "lib", *args], cwd=ROOT,
                          stdout=subprocess.PIPE, check=True, text=True).stdout


def mirror() -> str:
    """The Debian mirror of this machine's own apt sources, as the package scripts use it."""
    return _lib("debian_mirror").strip()


def sources(release: str) -> list:
    """The apt source lines of RELEASE, its -updates and -security suites included, as the
    package scripts give them to mmdebstrap."""
    out = _lib('release_sources "$1" && printf "%s\\n" "${SOURCES[@]}"', release)
    return [line for line in out.splitlines() if line]


def ensure(*packages: str) -> None:
    _lib('ensure_packages "$@"', *packages)


def package(arch: str, release: str, env: dict = None) -> str:
    """Builds (or finds) the package for ARCH and RELEASE; returns its path."""
    out = step(f"{release}/{arch}: the package (scripts/package {arch} {release})",
               ["scripts/package", arch, release], cwd=ROOT, env=env)
    return out.strip().splitlines()[-1]


def summary(output: str, pattern: str) -> str:
    lines = [line for line in output.splitlines() if re.search(pattern, line)]
    return lines[-1] if lines else "(no summary line)"


def cmake_value(pattern: str) -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(pattern, f.read(), re.M).group(1)


def check_fields(deb: str, arch: str, release: str) -> None:
    """The control fields of DEB, built for ARCH and RELEASE."""
    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "--field", deb, name], stdout=subprocess.PIPE, check=True,
                              text=True).stdout.strip()
    note(f"{release}/{arch}: fields")
    where = f"{arch}/{release}"
    version = field("Version")
    wanted = cmake_value(r"^project\(zonepoint VERSION ([0-9.]+)") + f"-1~deb{NUMBER[release]}"
    print(f"   Version: {version}\n   Architecture: {field('Architecture')}\n   Depends: {field('Depends')}"
          f"\n   Installed-Size: {field('Installed-Size')}\n   size: {os.path.getsize(deb)} bytes")
    if version != wanted:
        raise StepFailed(f"{where}: version {version}, not {wanted}")
    if field("Architecture") != arch:
        raise StepFailed(f"{where}: the package is for {field('Architecture')}")
    depends = field("Depends")
    minimum = cmake_value(r"^set\(ZONEPOINT_CURL_MINIMUM ([0-9.]+)\)")
    for needed in (f"{CURL[release]} (>= {minimum})", f"{SSL[release]} ", "ca-certificates"):
        if needed not in depends:
            raise StepFailed(f"{where}: Depends lacks {needed}: {depends}")
    if sum(part.strip().startswith("libcurl") for part in depends.split(",")) != 1:
        raise StepFailed(f"{where}: Depends names libcurl more than once: {depends}")


def lintian_clean(changes: str) -> None:
    """lintian on the source and binary packages CHANGES names: no error or warning."""
    # lintian exits with 2 when it finds errors (1: it could not run); the tags are judged here.
    out = step(f"lintian {os.path.basename(changes)}", ["lintian", "--tag-display-limit", "0", changes],
               statuses=(0, 2))
    tags = [line for line in out.splitlines() if re.match(r"[EW]: ", line)]
    print("   " + ("\n   ".join(tags) if tags else "lintian: no errors or warnings"))
    if tags:
        raise StepFailed("lintian reports errors or warnings:\n" + "\n".join(tags))


def mock_keys() -> list:
    with open(os.path.join(ROOT, "tests/e2e/serve.py")) as f:
        text = f.read()
    keys = [re.search(rf'^{name} = "(.*)"$', text, re.M) for name in ("API_KEY", "API_SECRET")]
    if not all(keys):
        raise StepFailed("the mock world's keys are not known")
    return [key.group(1) for key in keys]


class MockWorld:
    """tests/e2e/serve.py: the address service, the registrar and a proxy to both, on 127.0.0.1."""

    def __init__(self, state: str, *options: str):
        self.state = state
        self.process = subprocess.Popen(["python3", os.path.join(ROOT, "tests/e2e/serve.py"), "--state", state,
                                         *options], stdin=subprocess.DEVNULL)
        port = os.path.join(state, "port")
        for _ in range(100):
            if os.path.exists(port) and os.path.getsize(port):
                break
            time.sleep(0.1)
        else:
            raise StepFailed("the mock world did not start")
        with open(port) as f:
            self.port = f.read().strip()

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
        self.process.terminate()
        self.process.wait()


def run_check(main) -> int:
    """Runs MAIN, a check; a failed step ends it with FAIL: and the step's text."""
    try:
        main()
    except StepFailed as e:
        print(f"FAIL: {e}", file=sys.stderr, flush=True)
        return 1
    return 0
