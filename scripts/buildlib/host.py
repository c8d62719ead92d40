"""This machine: root rights, the Debian packages it has, and installing the missing ones."""

import os
import subprocess
import sys
import tempfile

# Checks run side by side (.ci/run) take turns on apt with this lock: apt-get fails at once on a held lock.
APT_LOCK = "/run/lock/zonepoint-apt"


class Failed(SystemExit):
    """Ends a script with the reason it failed, printed as bash's `fail` printed it."""

    def __init__(self, why: str):
        print(f"FAIL: {why}", file=sys.stderr, flush=True)
        super().__init__(1)


def run(command: list, **kwargs) -> subprocess.CompletedProcess:
    """Runs COMMAND; when it fails, this process ends with its exit status (its own words say why)."""
    proc = subprocess.run(command, **kwargs)
    if proc.returncode != 0:
        raise SystemExit(proc.returncode)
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


def install_command(packages) -> list:
    """apt-get's update and install of PACKAGES, under the apt lock that checks take in turns."""
    return ["flock", APT_LOCK, "env", "DEBIAN_FRONTEND=noninteractive", "sh", "-c",
            'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"', "sh", *packages]


def ensure(*packages: str) -> None:
    """Installs whichever of PACKAGES are missing; quiet and quick when none is."""
    absent = missing(packages)
    if not absent:
        return
    names = " ".join(absent)
    can_be_root(f"installing {names}")
    print(f"installing {names} with apt-get (usually 20 to 60 s)", file=sys.stderr, flush=True)
    # Quiet when it works; apt's and dpkg's own words when it does not.
    with tempfile.TemporaryFile() as log:
        if subprocess.run(as_root(install_command(absent)), stdout=log, stderr=log).returncode != 0:
            log.seek(0)
            sys.stderr.buffer.write(log.read())
            sys.stderr.flush()
            raise Failed(f"apt-get could not install {names} (its output is above)")


def main(argv: list) -> int:
    if len(argv) < 1 or argv[0] != "ensure":
        print("usage: python3 -m buildlib.host ensure PACKAGE...", file=sys.stderr)
        return 2
    ensure(*argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
