"""build/repository/, a signed apt repository of the packages in build/packages/ (scripts/repository
says what it holds)."""

import glob
import os
import subprocess
import sys

from . import host
from .releases import NUMBER, RELEASES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USAGE = "usage: scripts/repository --key FINGERPRINT [--url URL]"


def options(argv: list) -> tuple:
    """The command line as (key, url); ValueError on any other."""
    key, url = "", "http://zonepoint.lan:8000/"
    while argv:
        if argv[0] not in ("--key", "--url"):
            raise ValueError(argv[0])
        value = argv[1] if len(argv) > 1 else ""
        key, url = (value, url) if argv[0] == "--key" else (key, value)
        argv = argv[2:]
    if not key:
        raise ValueError("no key")
    return key, url


def distributions(key: str) -> str:
    """reprepro's conf/distributions: one suite per release, signed with KEY."""
    return "".join(f"Origin: zonepoint\nLabel: zonepoint\nCodename: {release}\nSuite: {release}\n"
                   f"Architectures: amd64 arm64 armhf source\nComponents: main\n"
                   f"Description: zonepoint for Debian {NUMBER[release]} ({release})\nSignWith: {key}\n\n"
                   for release in RELEASES)


def source_file(url: str) -> str:
    """The deb822 source a machine adds to use the repository served at URL."""
    return ("# zonepoint's apt repository. Put this file in /etc/apt/sources.list.d/ and the key beside it in\n"
            "# /etc/apt/keyrings/; on Debian 12 write bookworm after Suites.\n"
            f"Types: deb\nURIs: {url}\nSuites: trixie\nComponents: main\n"
            "Signed-By: /etc/apt/keyrings/zonepoint-archive-keyring.gpg\n")


def main(argv: list) -> int:
    try:
        key, url = options(argv)
    except ValueError:
        print(USAGE, file=sys.stderr)
        return 2
    host.ensure("reprepro", "gnupg")
    if subprocess.run(["gpg", "--batch", "--list-secret-keys", key], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        home = os.environ.get("GNUPGHOME") or f"{os.environ.get('HOME', '')}/.gnupg"
        raise host.Failed(f"no secret key {key} in {home}: make one first (see CONTRIBUTING.md)")
    repo = os.path.join(ROOT, "build/repository")
    host.run(["rm", "-rf", repo])
    os.makedirs(os.path.join(repo, "conf"))
    with open(os.path.join(repo, "conf/distributions"), "w") as f:
        f.write(distributions(key))
    for release in RELEASES:
        found = 0
        for changes in sorted(glob.glob(f"{ROOT}/build/packages/zonepoint_*~deb{NUMBER[release]}_*.changes")):
            # The source comes with the first architecture; reprepro takes it once.
            host.run(["reprepro", "--silent", "-b", repo, "--ignore=wrongdistribution", "include", release, changes])
            found += 1
        if not found:
            raise host.Failed(f"no {release} package in build/packages (scripts/package ARCH {release})")
        print(f"{release}: {found} architectures", flush=True)
    host.run(["rm", "-rf", os.path.join(repo, "conf"), os.path.join(repo, "db")])
    with open(os.path.join(repo, "zonepoint-archive-keyring.gpg"), "wb") as f:
        host.run(["gpg", "--batch", "--export", key], stdout=f)
    with open(os.path.join(repo, "zonepoint.sources"), "w") as f:
        f.write(source_file(url))
    print(repo, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
