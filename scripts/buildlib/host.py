"""This machine: root rights, the Debian packages it has, and installing the missing ones."""

import errno
import fcntl
import os
import subprocess
import sys
import tempfile
import time

# Checks run side by side (.ci/run) take turns on apt with this lock: apt-get fails at once on a held lock.
# /run/lock is made when missing (a container started without an init has an empty /run).
APT_LOCK = "/run/lock/zonepoint-apt"
# How long an apt step waits for another apt (unattended-upgrades after a boot, a desktop's updater) to let go
# of dpkg's lock or of the package lists' lock before it gives up.
APT_WAIT = 600
# apt-get install waits for the first itself (DPkg::Lock::Timeout); apt-get update takes the second and, up to
# apt 2.6 at least, fails at once when it is held, so it is waited for here.
DPKG_LOCK = "/var/lib/dpkg/lock-frontend"
LISTS_LOCK = "/var/lib/apt/lists/lock"


class Failed(Exception):
    """Why a step of the package scripts failed, raised by library code. Only an entry point (entry below)
    says it, as bash's `fail` said it, and ends with STATUS; one without WHY (a command whose own words
    have said why) ends with its status alone."""

    def __init__(self, why: str = "", status: int = 1):
        super().__init__(why)
        self.why, self.status = why, status


def entry(main, argv: list) -> int:
    """An entry point's MAIN(ARGV): its exit status, a Failed said as FAIL: WHY on stderr and ended with
    its status."""
    try:
        return main(argv)
    except Failed as e:
        if e.why:
            print(f"FAIL: {e.why}", file=sys.stderr, flush=True)
        return e.status


def run(command: list, **kwargs) -> subprocess.CompletedProcess:
    """Runs COMMAND; when it fails, a Failed with its exit status (its own words say why)."""
    proc = subprocess.run(command, **kwargs)
    if proc.returncode != 0:
        raise Failed(status=proc.returncode)
    return proc


def can_be_root(what: str) -> None:
    if os.geteuid() != 0 and not any(os.access(os.path.join(d, "sudo"), os.X_OK)
                                     for d in os.environ.get("PATH", "").split(os.pathsep) if d):
        raise Failed(f"{what} needs root: run this as root, or install sudo and allow this user to use it")


def as_root(command: list) -> list:
    """COMMAND as it is run with root rights: itself when this is root, else through sudo."""
    can_be_root(" ".join(command))
    return list(command) if os.geteuid() == 0 else ["sudo", *command]


def installed(status: str) -> bool:
    """Whether dpkg-query's ${Status} of a package says it is installed and configured (and wanted: a
    held package counts as missing, one marked for removal as still there)."""
    return "install ok installed" in status


def missing(packages) -> list:
    """Those of PACKAGES that dpkg does not hold installed, in their order."""
    absent = []
    for pkg in packages:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout
        if not installed(status):
            absent.append(pkg)
    return absent


def held(lock: str) -> bool:
    """Whether another process holds LOCK, a lock file of apt or dpkg (they take fcntl record locks on it).
    A lock file that does not exist or cannot be opened counts as free: apt itself then says why it fails."""
    try:
        fd = os.open(lock, os.O_RDWR)
    except OSError:
        return False
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EAGAIN):
            return True
        raise
    finally:
        os.close(fd)  # closing drops the probe's own lock
    return False


def wait_for(lock: str, what: str, seconds: float, pause: float = 1.0) -> bool:
    """Waits up to SECONDS while another process holds LOCK, saying once (on stderr) that it waits for WHAT;
    whether LOCK is free at the end."""
    if not held(lock):
        return True
    print(f"waiting for {what} held by another apt (up to {seconds:g} s)", file=sys.stderr, flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(pause)
        if not held(lock):
            return True
    return not held(lock)


def apt_commands(packages) -> list:
    """apt-get's update and install of PACKAGES, each waiting for a lock another apt holds."""
    wait = f"DPkg::Lock::Timeout={APT_WAIT}"
    return [["apt-get", "-o", wait, "update", "-q"],
            ["apt-get", "-o", wait, "install", "-y", "-q", "--no-install-recommends", *packages]]


def install(packages) -> int:
    """apt-get's update and install of PACKAGES as this process runs them (root, under APT_LOCK): quiet
    when they work, apt's and dpkg's own words when they do not; the exit status of the first that fails."""
    update, add = apt_commands(packages)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    with tempfile.TemporaryFile() as log:
        for command, lock, what in ((update, LISTS_LOCK, "the package lists' lock"),
                                    (add, DPKG_LOCK, "the dpkg lock")):
            wait_for(lock, f"{what} ({lock})", APT_WAIT)
            status = subprocess.run(command, stdout=log, stderr=log, env=env).returncode
            if status != 0:
                log.seek(0)
                sys.stderr.buffer.write(log.read())
                sys.stderr.flush()
                return status
    return 0


def lock_directory() -> None:
    """Makes the directory of APT_LOCK when it is missing, as Debian's boot makes it (everyone's, sticky)."""
    folder = os.path.dirname(APT_LOCK)
    if not os.path.isdir(folder):
        run(as_root(["install", "-d", "-m", "1777", folder]))


def install_command(packages) -> list:
    """The root command that installs PACKAGES: install() above, under the apt lock that checks take in turns.
    This file is run as a script (the standard library is all it needs), so sudo's clean environment does."""
    return ["flock", APT_LOCK, sys.executable, os.path.abspath(__file__), "install", *packages]


def ensure(*packages: str) -> None:
    """Installs whichever of PACKAGES are missing; quiet and quick when none is."""
    absent = missing(packages)
    if not absent:
        return
    names = " ".join(absent)
    can_be_root(f"installing {names}")
    print(f"installing {names} with apt-get (usually 20 to 60 s)", file=sys.stderr, flush=True)
    lock_directory()
    if subprocess.run(as_root(install_command(absent))).returncode != 0:
        raise Failed(f"apt-get could not install {names} (its output is above)")


def main(argv: list) -> int:
    if len(argv) < 1 or argv[0] not in ("ensure", "install"):
        print("usage: python3 -m buildlib.host ensure PACKAGE...", file=sys.stderr)
        return 2
    if argv[0] == "install":  # the root half of ensure, under the apt lock
        return install(argv[1:])
    ensure(*argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(entry(main, sys.argv[1:]))
