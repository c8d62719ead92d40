"""Debian roots made with mmdebstrap and kept between runs outside the clone, and commands run as
root inside a throwaway writable copy of one.

A root is made anew when it is missing, was made with other arguments or from another mirror, or is
older than MAX_AGE_DAYS (the archive moves on). Every run that uses a root holds it with a shared
lock until it exits; a root is only ever made or replaced under an exclusive lock. Use it read-only
(in_root_copy)."""

import fcntl
import os
import subprocess
import sys
import tempfile
import time

from . import sources as _sources
from .host import Failed, entry

MAX_AGE_DAYS = 7
SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What a command inside a root copy starts with, whatever the caller's environment holds.
ROOT_ENV = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LC_ALL=C.UTF-8"]

# The roots this process holds, by name, with the open file of each one's lock.
_held = {}


def cache(env=None) -> str:
    """Where the roots are kept: ZONEPOINT_ROOTS, else the user's cache folder."""
    env = os.environ if env is None else env
    if env.get("ZONEPOINT_ROOTS"):
        return env["ZONEPOINT_ROOTS"]
    base = env.get("XDG_CACHE_HOME") or (env.get("HOME") or "/var/cache") + "/.cache"
    return f"{base}/zonepoint/roots"


def recipe(mmdebstrap_version: str, release: str, source_lines, options) -> str:
    """What a root is made from, as its folder keeps it: any change makes the root anew. Roots made
    earlier are still valid as long as this text stays the same, byte for byte."""
    return "\n".join([f"mmdebstrap {mmdebstrap_version}", release, *source_lines, *options])


def stale(mtime: float, now: float) -> bool:
    """Whether a recipe written at MTIME is too old at NOW: more than MAX_AGE_DAYS whole days."""
    return int((now - mtime) // 86400) > MAX_AGE_DAYS


def fresh(folder: str, wanted: str, now: float = None) -> bool:
    """Whether the root in FOLDER was made from the recipe WANTED and is young enough."""
    path = os.path.join(folder, "recipe")
    try:
        with open(path) as f:
            kept = f.read()
        mtime = os.stat(path).st_mtime
    except OSError:
        return False
    return kept.rstrip("\n") == wanted and not stale(mtime, time.time() if now is None else now)


def _remove(folder: str) -> None:
    subprocess.run(["rm", "-rf", "--one-file-system", folder], check=True)


def _make(folder: str, release: str, options, lines, wanted: str) -> None:
    """Makes the root in FOLDER anew; the caller holds its lock exclusively."""
    name = os.path.basename(folder)
    print(f"making the {release} root {name} (mmdebstrap)", file=sys.stderr, flush=True)
    _remove(folder)
    os.makedirs(folder)
    made = subprocess.run(["mmdebstrap", "--quiet", *options, release, os.path.join(folder, "root"), *lines],
                          stdout=2)
    if made.returncode != 0:
        _remove(folder)
        raise Failed(f"mmdebstrap could not make the {release} root {name}")
    with open(os.path.join(folder, "recipe"), "w") as f:
        f.write(wanted + "\n")


def cached_root(name: str, release: str, *options: str) -> str:
    """The path of the cached root NAME of RELEASE, made with mmdebstrap's OPTIONS when needed,
    held (a shared lock) until this process exits."""
    folder = os.path.join(cache(), name)
    root = os.path.join(folder, "root")
    if name in _held:
        return root
    lines = _sources.sources(release)
    version = subprocess.run(["mmdebstrap", "--version"], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.rstrip("\n")
    wanted = recipe(version, release, lines, options)
    os.makedirs(cache(), exist_ok=True)
    # Two locks: NAME.lock is held shared by every process using the root and exclusively only to
    # replace it; NAME.make lets one process at a time decide whether the root must be made. A root
    # that is fresh is so taken at once, however many processes hold it already; one that must be
    # made waits for the processes that still use the old one.
    with open(os.path.join(cache(), f"{name}.make"), "w") as deciding:
        fcntl.flock(deciding, fcntl.LOCK_EX)
        lock = open(os.path.join(cache(), f"{name}.lock"), "w")
        if fresh(folder, wanted):
            fcntl.flock(lock, fcntl.LOCK_SH)
        else:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                _make(folder, release, options, lines, wanted)
            except BaseException:
                lock.close()
                raise
            fcntl.flock(lock, fcntl.LOCK_SH)
    _held[name] = lock
    return root


def parse_bind(given: str) -> tuple:
    """HOST:INSIDE[:ro] as (host, inside, read_only)."""
    parts = given.split(":", 2)
    if len(parts) < 2 or not parts[0] or not parts[1].startswith("/") or parts[2:] not in ([], ["ro"]):
        raise ValueError(f"not a bind HOST:INSIDE[:ro]: {given!r}")
    return parts[0], parts[1], parts[2:] == ["ro"]


def mounts(root: str, binds) -> list:
    """The mounts that make ROOT, a writable copy, ready for a command: /proc, /dev and the binds
    (HOST:INSIDE[:ro]), as mount's command lines, in order."""
    plan = [["mount", "-t", "proc", "proc", f"{root}/proc"], ["mount", "--rbind", "/dev", f"{root}/dev"]]
    for given in binds:
        host, inside, read_only = parse_bind(given)
        plan.append(["mount", "--bind", host, root + inside])
        if read_only:
            plan.append(["mount", "-o", "remount,bind,ro", root + inside])
    return plan


def chroot_command(root: str, command) -> list:
    """COMMAND run in ROOT as root, from an environment of its own (leading NAME=VALUE words add to it)."""
    return ["chroot", root, "/usr/bin/env", "-i", *ROOT_ENV, *command]


def in_root_copy(lower: str, command, binds=(), overlay: bool = True, stdout=None) -> int:
    """Runs COMMAND as root inside a throwaway writable copy of the root LOWER (an overlay, or a copy
    where overlays cannot be mounted), with /proc, /dev and the folders BINDS (HOST:INSIDE[:ro])
    mounted; everything it writes outside those folders is gone when it ends. Returns its exit status.
    OVERLAY false makes it a copy even where an overlay could be mounted. STDOUT takes its output (as
    subprocess.run's stdout does; this process's by default)."""
    for given in binds:
        parse_bind(given)
    top = tempfile.mkdtemp()
    try:
        # A mount namespace of its own, and a PID namespace: nothing it mounts or starts outlives it.
        inner = ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--",
                 sys.executable, "-m", "buildlib.roots", "inside" if overlay else "inside-copy", lower, top]
        for given in binds:
            inner += ["--bind", given]
        env = dict(os.environ, PYTHONPATH=SCRIPTS)
        return subprocess.run([*inner, "--", *command], env=env, stdout=stdout).returncode
    finally:
        _remove(top)


def _inside(lower: str, top: str, binds: list, command: list, overlay: bool) -> None:
    """In the new mount namespace: the copy, its mounts, then the command in it (never returns)."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    merged = f"{top}/merged"
    for sub in ("upper", "work", "merged"):
        os.makedirs(f"{top}/{sub}", exist_ok=True)
    if not overlay or subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                      f"lowerdir={lower},upperdir={top}/upper,workdir={top}/work", merged],
                                     stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["cp", "-a", f"{lower}/.", f"{merged}/"], check=True)
    for mount in mounts(merged, binds):
        if mount[1] == "--bind":
            os.makedirs(mount[3], exist_ok=True)
        subprocess.run(mount, check=True)
    sys.stdout.flush()
    argv = chroot_command(merged, command)
    os.execvp(argv[0], argv)


def split_command_line(argv: list) -> tuple:
    """[--bind HOST:INSIDE[:ro]]... -- COMMAND... as (binds, command)."""
    binds = []
    while argv and argv[0] == "--bind" and len(argv) > 1:
        binds.append(argv[1])
        argv = argv[2:]
    if not argv or argv[0] != "--" or len(argv) < 2:
        raise ValueError("expected [--bind HOST:INSIDE[:ro]]... -- COMMAND...")
    return binds, argv[1:]


USAGE = """usage: python3 -m buildlib.roots copy LOWER [--bind HOST:INSIDE[:ro]]... -- COMMAND..."""


def main(argv: list) -> int:
    try:
        if argv[:1] in (["inside"], ["inside-copy"]) and len(argv) >= 3:
            binds, command = split_command_line(argv[3:])
            _inside(argv[1], argv[2], binds, command, overlay=argv[0] == "inside")
        if argv[:1] == ["copy"] and len(argv) >= 2:
            binds, command = split_command_line(argv[2:])
            return in_root_copy(argv[1], command, binds)
    except ValueError as e:
        print(f"{e}\n{USAGE}", file=sys.stderr)
        return 2
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(entry(main, sys.argv[1:]))
