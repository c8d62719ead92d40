#!/usr/bin/env python3
"""The signed apt repository, proven as its users meet it (needs root):

  tests/package/repository.py

With a GnuPG key made for the run, scripts/repository builds build/repository/ from the six
packages in build/packages/ (built first where missing), and the folder is served on 127.0.0.1.
In a fresh root of each release, holding only the key and zonepoint.sources:
  - apt update && apt install zonepoint installs that release's build; for arm64 and armhf, apt's
    resolver on those architectures' lists picks that architecture's file;
  - a newer build of the same commit (revision 2) published into the repository reaches the
    machine through apt upgrade;
  - the upgrade users take from Debian 12 to 13, run by piuparts (-d bookworm -d trixie): zonepoint
    installed from the repository on bookworm and its timer enabled; every source, the
    repository's too, moved to trixie and the system dist-upgraded; the trixie build is then
    installed and the timer still enabled; removed and purged, nothing is left behind;
  - apt refuses a repository signed by another key, an unsigned one, and a package changed
    after signing; apt's own words are shown for each.
Each check prints what it runs; a failed one is said with FAIL: and the checks that need it are
skipped, the others still run; a table of every check, its verdict and its time ends the run.
"""

import argparse
import base64
import contextlib
import functools
import glob
import http.server
import os
import re
import shutil
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import steps  # noqa: E402
from checks import ROOT, Runner, StepFailed, arguments, inside, release_root, run, scratch, step  # noqa: E402
from steps import built_version, ensure, mirror, sources, summary  # noqa: E402
from buildlib.releases import ARCHITECTURES, NUMBER, RELEASES  # noqa: E402


def package(arch: str, release: str, revision: int = 1) -> str:
    """The package of ARCH, RELEASE and REVISION: built unless build/packages holds one built from
    this tree (scripts/package keeps those), so that the repository never mixes two trees."""
    return steps.package(arch, release, env=dict(os.environ, ZONEPOINT_DEB_REVISION=str(revision)))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Archive:
    """A GnuPG key made for the run, and the folder the repository is published in, served on
    127.0.0.1. As a context manager: serving until it ends, the key's agent ended with it."""

    def __init__(self, work: str, name: str, email: str):
        self.gnupg = os.path.join(work, name)
        self.identity = f"{name} <{email}>"
        self.served = os.path.join(work, f"{name}-served")

    def __enter__(self) -> "Archive":
        os.makedirs(self.gnupg, mode=0o700)
        os.makedirs(self.served)
        self.env = dict(os.environ, GNUPGHOME=self.gnupg)
        try:
            run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", self.identity, "ed25519", "sign",
                 "never"], env=self.env)
            out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=self.env, apart=True).stdout
            self.key = next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))
            handler = functools.partial(Quiet, directory=self.served)
            self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        except BaseException:
            self._end_agent()
            raise
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()
        self._end_agent()

    def _end_agent(self) -> None:
        run(["gpgconf", "--homedir", self.gnupg, "--kill", "all"], check=False)

    def build(self, url: str = None) -> str:
        """scripts/repository with this key; returns the folder it made."""
        return step("scripts/repository", ["scripts/repository", "--key", self.key, "--url", url or self.url],
                    cwd=ROOT, env=self.env).strip().splitlines()[-1]

    def publish(self) -> None:
        """The repository as scripts/repository makes it from build/packages, served anew."""
        repo = self.build()
        shutil.rmtree(self.served)
        shutil.copytree(repo, self.served)


@contextlib.contextmanager
def fresh_root(root: str, release: str, archive: Archive):
    """A fresh root of RELEASE holding only the repository's key and zonepoint.sources, as the
    README tells a user to add them."""
    with release_root(f"{release}: a fresh root (mmdebstrap --variant=apt)", root, release, sources(release),
                      "--variant=apt", "--include=ca-certificates"):
        os.makedirs(os.path.join(root, "etc/apt/keyrings"), exist_ok=True)
        shutil.copy(os.path.join(archive.served, "zonepoint-archive-keyring.gpg"),
                    os.path.join(root, "etc/apt/keyrings"))
        with open(os.path.join(archive.served, "zonepoint.sources")) as f:
            added = f.read().replace("Suites: trixie", f"Suites: {release}")
        with open(os.path.join(root, "etc/apt/sources.list.d/zonepoint.sources"), "w") as f:
            f.write(added)
        yield root


def in_root(root: str, title: str, command: str, **kw) -> str:
    return step(title, inside(root, "sh", "-c", command, env=("DEBIAN_FRONTEND=noninteractive",)), **kw)


def refused(root: str, title: str, command: str, words: str) -> None:
    """Runs COMMAND, which apt must refuse with WORDS; shows apt's own line."""
    proc = run(inside(root, "sh", "-c", command, env=("DEBIAN_FRONTEND=noninteractive",)), title=title,
               check=False, timeout=600)
    line = next((line for line in proc.stdout.splitlines() if re.search(words, line)), None)
    if line is None:
        raise StepFailed(f"{title}: apt did not refuse with {words!r} (exit status {proc.returncode}):\n{proc.stdout}")
    print(f"   apt: {line.strip()}", flush=True)


# piuparts runs these inside its chroot, at the steps their names begin with.
PIUPARTS_SCRIPTS = {
    # The archive's key, before piuparts first reads the lists.
    "post_chroot_unpack_zonepoint_key": """#!/bin/sh
set -e
mkdir -p /etc/apt/keyrings
base64 -d >/etc/apt/keyrings/zonepoint-archive-keyring.gpg <<'KEY'
@KEY@
KEY
""",
    # What a user does to upgrade: every source, the repository's too, names the next release.
    "pre_distupgrade_zonepoint_sources": """#!/bin/sh
set -e
sed -i "s/\\b$PIUPARTS_DISTRIBUTION\\b/$PIUPARTS_DISTRIBUTION_NEXT/g" /etc/apt/sources.list
cat /etc/apt/sources.list
""",
    # Enabled as the README says once installed; still enabled, at trixie's build, after it.
    "post_install_zonepoint_timer": """#!/bin/sh
set -e
# piuparts first upgrades a system without the package, for reference: nothing to check there.
[ -n "${PIUPARTS_PHASE:-}" ] || exit 0
if [ "$PIUPARTS_PHASE" = install ]; then systemctl enable zonepoint.timer; fi
version="$(dpkg-query -W -f='${Version}' zonepoint)"
state="$(systemctl is-enabled zonepoint.timer || true)"
echo "zonepoint $version on $PIUPARTS_DISTRIBUTION ($PIUPARTS_PHASE): timer $state"
[ "$state" = enabled ] || { echo "zonepoint.timer is not enabled"; exit 1; }
case "$PIUPARTS_PHASE:$version" in
  install:*~deb12 | distupgrade:*~deb13 | upgrade:*~deb13) ;;
  *) echo "zonepoint $version is not the build for $PIUPARTS_DISTRIBUTION"; exit 1 ;;
esac
""",
}
# After the upgrade, as Debian's release notes advise, the obsolete packages go: bookworm's
# libraries that trixie renamed (libgnutls30 -> libgnutls30t64) stay behind otherwise on the
# system piuparts upgrades without zonepoint, while zonepoint's dependencies replace them on the
# other, and the two would not compare.
PIUPARTS_SCRIPTS["post_distupgrade_zonepoint_timer"] = PIUPARTS_SCRIPTS["post_install_zonepoint_timer"].replace(
    "set -e\n", "set -e\napt-get purge -y -q '?obsolete'\n", 1)


def upgrade_across_releases(work: str, archive: Archive) -> None:
    """piuparts' upgrade test from bookworm to trixie, zonepoint coming from the repository."""
    scripts = os.path.join(work, "piuparts-scripts")
    os.mkdir(scripts)
    with open(os.path.join(archive.served, "zonepoint-archive-keyring.gpg"), "rb") as f:
        key = base64.encodebytes(f.read()).decode().strip()
    for name, text in PIUPARTS_SCRIPTS.items():
        with open(os.path.join(scripts, name), "w") as f:
            f.write(text.replace("@KEY@", key))
        os.chmod(os.path.join(scripts, name), 0o755)
    repo = "deb [signed-by=/etc/apt/keyrings/zonepoint-archive-keyring.gpg] " + archive.url + " bookworm main"
    with release_root("bookworm: a minimal tarball with systemd, for piuparts",
                      os.path.join(work, "bookworm-systemd.tgz"), "bookworm", sources("bookworm"),
                      "--variant=minbase", "--include=systemd") as tarball:
        out = step("piuparts -d bookworm -d trixie: zonepoint and its enabled timer through the upgrade",
                   ["piuparts", "--basetgz", tarball, "--mirror", f"{mirror()} main", "-d", "bookworm", "-d",
                    "trixie", *[f"--extra-repo={line}" for line in sources("bookworm")[1:]], f"--extra-repo={repo}",
                    "--scriptsdir", scripts,
                    # bookworm's piuparts finds debconf's cache, left by ca-certificates' scripts, on trixie.
                    "--ignore=/var/cache/debconf/tmp.ci/", package("amd64", "trixie")],
                   expect=r"INFO: PASS: All tests\.", log=os.path.join(work, "piuparts-upgrade.log"))
    for line in out.splitlines():
        if re.search(r"zonepoint \S+ on \w+ \(\w+\): timer", line) and "echo" not in line:
            print("   " + line.strip())
    print("piuparts bookworm -> trixie: " + summary(out, r"INFO: (PASS|FAIL)"))


def install(release: str, root: str) -> None:
    in_root(root, f"{release}: apt update && apt install zonepoint",
            "apt-get update -q && apt-get install -y -q zonepoint && dpkg-query -W zonepoint")
    version = in_root(root, f"{release}: the version installed", "dpkg-query -W -f='${Version}' zonepoint")
    wanted = f"{built_version()}-1~deb{NUMBER[release]}"
    if version != wanted:
        raise StepFailed(f"{release}: installed {version}, not {wanted}")
    print(f"{release}: apt install zonepoint -> {version}")


def resolver(release: str, arch: str, root: str) -> None:
    try:
        out = in_root(root, f"{release}: apt's resolver on the {arch} lists",
                      f"dpkg --add-architecture {arch} && apt-get update -q >/dev/null && "
                      f"apt-get install -s -q zonepoint:{arch}",
                      expect=rf"^Inst zonepoint:{arch} .*{re.escape(built_version())}-1~deb{NUMBER[release]}")
        print(f"{release}: {next(line for line in out.splitlines() if line.startswith('Inst zonepoint'))}")
    finally:
        in_root(root, f"{release}: {arch} lists off again", f"dpkg --remove-architecture {arch}")


def upgrade(archive: Archive, root: str) -> None:
    """A newer build of the same commit, published into the same repository, reaches a machine
    holding the first version through apt upgrade."""
    package("amd64", "trixie", revision=2)
    archive.publish()
    out = in_root(root, "trixie: apt upgrade", "apt-get update -q && apt-get upgrade -y -q && "
                  "dpkg-query -W -f='${Version}\\n' zonepoint", expect=f"^{re.escape(built_version())}-2~deb13$")
    print("trixie: apt upgrade -> " + out.strip().splitlines()[-1])
    in_root(root, "trixie: removed again", "apt-get purge -y -q zonepoint")


def signed_by_another_key(archive: Archive, other: Archive, root: str) -> None:
    archive.publish()
    repo = other.build(archive.url)
    for name in ("InRelease", "Release.gpg"):
        shutil.copy(os.path.join(repo, "dists/trixie", name), os.path.join(archive.served, "dists/trixie", name))
    refused(root, "trixie: a repository signed by another key", "apt-get update -q",
            r"NO_PUBKEY|not signed|signatures couldn't be verified|Sub-process /usr/bin/sqv")


def unsigned(archive: Archive, root: str) -> None:
    archive.publish()
    for name in ("InRelease", "Release.gpg"):
        os.remove(os.path.join(archive.served, "dists/trixie", name))
    refused(root, "trixie: an unsigned repository", "apt-get update -q", r"is not signed|is no longer signed")


def changed_after_signing(archive: Archive, root: str) -> None:
    archive.publish()
    in_root(root, "trixie: the repository as published", "apt-get update -q")
    debs = glob.glob(os.path.join(archive.served, "pool/main/z/zonepoint",
                                  f"zonepoint_{glob.escape(built_version())}-*~deb13_amd64.deb"))
    with open(max(debs), "r+b") as f:
        f.seek(-100, os.SEEK_END)
        f.write(b"changed after signing" * 4)
    refused(root, "trixie: a package changed after signing", "apt-get clean && apt-get install -y -q zonepoint",
            r"Hash Sum mismatch|Hashes of expected file|unexpected size")


def main() -> int:
    parser = argparse.ArgumentParser()
    arguments(parser)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("repository.py needs root (chroot)")
    ensure("reprepro", "gnupg", "mmdebstrap", "piuparts")
    checks = Runner("repository checks", args.stop_first)
    checks.fixture("work", lambda: scratch("repository"))
    built = []
    for release in RELEASES:
        for arch in ARCHITECTURES:
            built.append(f"package {release}/{arch}")
            checks.check(built[-1], functools.partial(package, arch, release))
    checks.fixture("archive", lambda work: Archive(work, "zonepoint test archive", "archive@example.invalid"), "work")
    checks.check("published", lambda archive: archive.publish(), "archive", after=built)
    for release in RELEASES:
        checks.fixture(f"{release}: fresh root", lambda work, archive, release=release: fresh_root(
            os.path.join(work, release), release, archive), "work", "archive", after=["published"], scope=release)
        checks.check(f"{release}: apt install", functools.partial(install, release), f"{release}: fresh root",
                     scope=release)
        for arch in ARCHITECTURES[1:]:
            checks.check(f"{release}: resolver on the {arch} lists", functools.partial(resolver, release, arch),
                         f"{release}: fresh root", after=[f"{release}: apt install"], scope=release)
    checks.check("piuparts bookworm -> trixie", upgrade_across_releases, "work", "archive", after=["published"])
    checks.fixture("trixie: upgraded root", lambda work, archive: fresh_root(
        os.path.join(work, "upgrade"), "trixie", archive), "work", "archive", after=["published"], scope="upgrade")
    checks.check("trixie: the first version", lambda root: in_root(
        root, "trixie: the first version", "apt-get update -q && apt-get install -y -q zonepoint && "
        "dpkg-query -W zonepoint", expect=rf"zonepoint\s+{re.escape(built_version())}-1~deb13"),
        "trixie: upgraded root", scope="upgrade")
    checks.check("trixie: apt upgrade", upgrade, "archive", "trixie: upgraded root",
                 after=["trixie: the first version"], scope="upgrade")
    checks.fixture("another key", lambda work: Archive(work, "another key", "other@example.invalid"), "work",
                   scope="upgrade")
    checks.check("refused: signed by another key", signed_by_another_key, "archive", "another key",
                 "trixie: upgraded root", scope="upgrade")
    checks.check("refused: unsigned", unsigned, "archive", "trixie: upgraded root", scope="upgrade")
    checks.check("refused: changed after signing", changed_after_signing, "archive", "trixie: upgraded root",
                 scope="upgrade")
    status = checks.run()
    if status == 0:
        print("repository checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
