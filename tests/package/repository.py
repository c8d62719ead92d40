#!/usr/bin/env python3
"""The signed apt repository, proven as its users meet it (needs root):

  tests/package/repository.py

With a GnuPG key made for the run, scripts/repository builds build/repository/ from the six
packages in build/packages/ (built first where missing), and the folder is served on 127.0.0.1.
In a fresh root of each release, holding only the keyring and zonepoint-RELEASE.sources:
  - apt update && apt install zonepoint zonepoint-archive-keyring installs that release's build;
    for arm64 and armhf, apt's resolver on those architectures' lists picks that architecture's
    file;
  - newer builds of the same commit (revisions 2 and 3), published one after the other into the
    repository scripts/repository keeps, reach a machine through apt upgrade, and it goes back to
    revision 2 with apt install zonepoint=VERSION; with revision 4 published, the three newest
    versions are installable and revision 1 is gone;
  - a republish that fails (a package of a version published before, with other bytes; a missing
    signing key) leaves the served repository byte for byte as it was, and the machine still
    upgrades from it;
  - key rotation: a second key is added (the repository signed by both, the keyring package
    holding both arrives through apt upgrade), then the first is dropped (signed by the second
    alone, the keyring package holding it alone arrives), the machine upgrading throughout;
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
import hashlib
import http.server
import os
import re
import shutil
import socketserver
import sys
import threading

import steps
from checks import ROOT, Runner, StepFailed, arguments, inside, product, release_root, run, scratch, step
from steps import built_version, ensure, mirror, sources, summary
from buildlib.releases import ARCHITECTURES, NUMBER, RELEASES

KEYRING = "zonepoint-archive-keyring.gpg"


def package(arch: str, release: str, revision: int = 1) -> str:
    """The package of ARCH, RELEASE and REVISION: built unless build/packages holds one built from
    this tree (scripts/package keeps those), so that the repository never mixes two trees; built
    or found once in a run."""
    return _package(arch, release, revision)


@functools.cache
def _package(arch: str, release: str, revision: int) -> str:
    return steps.package(arch, release, env=dict(os.environ, ZONEPOINT_DEB_REVISION=str(revision)))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Archive:
    """GnuPG keys made for the run (one at first), the state scripts/repository keeps, and the folder
    the repository is published in, served on 127.0.0.1. As a context manager: serving until it
    ends, the keys' agent ended with it."""

    def __init__(self, work: str, name: str, email: str):
        self.work = work
        self.gnupg = os.path.join(work, name)
        self.name, self.email = name, email
        self.out = os.path.join(work, f"{name}-repository")
        self.served = os.path.join(work, f"{name}-served")
        self.keys = []

    def __enter__(self) -> "Archive":
        os.makedirs(self.gnupg, mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=self.gnupg)
        try:
            self.keys.append(self.new_key(self.name))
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

    def new_key(self, name: str) -> str:
        """A new signing key in this archive's keyring; its fingerprint."""
        run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", f"{name} <{self.email}>", "ed25519", "sign",
             "never"], env=self.env)
        out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=self.env, apart=True).stdout
        return [line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:")][-1]

    def command(self, changes: list, url: str = None) -> list:
        """scripts/repository with this archive's keys, publishing the uploads CHANGES (.changes files)
        from a folder of their own, so that the run sees those and no others from build/packages."""
        folder = os.path.join(self.work, f"{self.name}-packages")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for path in changes:
            with open(path) as f:
                listed = re.search(r"^Files:\n((?: .*\n?)+)", f.read(), re.M).group(1).split()[4::5]
            for name in [os.path.basename(path), *listed]:
                if not os.path.exists(os.path.join(folder, name)):  # the upstream tarball is in several
                    os.link(os.path.join(os.path.dirname(path), name), os.path.join(folder, name))
        return ["scripts/repository", *[word for key in self.keys for word in ("--key", key)], "--url",
                url or self.url, "--out", self.out, "--packages", folder]

    def build(self, changes: list, url: str = None) -> str:
        """scripts/repository with this archive's keys; returns what it said (its last line: the folder)."""
        return step("scripts/repository", self.command(changes, url), cwd=ROOT, env=self.env)

    def publish(self, changes: list) -> str:
        """The repository as scripts/repository makes it from CHANGES, served: its own folder, turned
        (a symlink) by each run. Shows its lines of versions and keys."""
        out = self.build(changes)
        for line in out.splitlines():
            if re.match(r"^(\w+: zonepoint |zonepoint-archive-keyring )", line):
                print("   " + line)
        self.serve(self.out)
        return out

    def serve(self, folder: str) -> None:
        link = self.served + ".new"
        os.symlink(folder, link)
        os.replace(link, self.served)

    def tampered(self) -> str:
        """A copy of the repository served, served instead, to be changed by the caller."""
        copy = os.path.join(self.work, f"{self.name}-tampered")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.out, copy)
        self.serve(copy)
        return copy


def changes_of(deb: str) -> str:
    return re.sub(r"\.deb$", ".changes", deb)


def uploads(revision: int = 1) -> list:
    """The uploads (.changes) of every release and architecture of REVISION, built by the checks before."""
    return [changes_of(package(arch, release, revision)) for release in RELEASES for arch in ARCHITECTURES]


@contextlib.contextmanager
def fresh_root_at(root: str, release: str, archive: Archive):
    """A fresh root of RELEASE holding only the repository's keyring and zonepoint-RELEASE.sources,
    as the README tells a user to add them."""
    with release_root(f"{release}: a fresh root (mmdebstrap --variant=apt)", root, release, sources(release),
                      "--variant=apt", "--include=ca-certificates"):
        os.makedirs(os.path.join(root, "usr/share/keyrings"), exist_ok=True)
        shutil.copy(os.path.join(archive.served, KEYRING), os.path.join(root, "usr/share/keyrings"))
        shutil.copy(os.path.join(archive.served, f"zonepoint-{release}.sources"),
                    os.path.join(root, "etc/apt/sources.list.d"))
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


def install(release: str, fresh_root: str) -> None:
    root = fresh_root
    in_root(root, f"{release}: apt update && apt install zonepoint zonepoint-archive-keyring",
            "apt-get update -q && apt-get install -y -q zonepoint zonepoint-archive-keyring && "
            "dpkg-query -W zonepoint zonepoint-archive-keyring")
    version = in_root(root, f"{release}: the version installed", "dpkg-query -W -f='${Version}' zonepoint")
    wanted = f"{built_version()}-1~deb{NUMBER[release]}"
    if version != wanted:
        raise StepFailed(f"{release}: installed {version}, not {wanted}")
    print(f"{release}: apt install zonepoint -> {version}")


def resolver(release: str, arch: str, fresh_root: str) -> None:
    root = fresh_root
    try:
        out = in_root(root, f"{release}: apt's resolver on the {arch} lists",
                      f"dpkg --add-architecture {arch} && apt-get update -q >/dev/null && "
                      f"apt-get install -s -q zonepoint:{arch}",
                      expect=rf"^Inst zonepoint:{arch} .*{re.escape(built_version())}-1~deb{NUMBER[release]}")
        print(f"{release}: {next(line for line in out.splitlines() if line.startswith('Inst zonepoint'))}")
    finally:
        in_root(root, f"{release}: {arch} lists off again", f"dpkg --remove-architecture {arch}")


def trixie_version(revision: int) -> str:
    return f"{built_version()}-{revision}~deb13"


def apt_lines(out: str) -> None:
    """apt's own lines of what it upgraded, downgraded or installed."""
    for line in out.splitlines():
        if re.match(r"^(Unpacking|Setting up|\d+ upgraded|Get:\d+ .*zonepoint|E: |W: )", line.strip()):
            print("   apt: " + line.strip(), flush=True)


def installed(root: str, title: str, command: str, wanted: dict) -> None:
    """COMMAND (apt's) in ROOT, then the versions dpkg holds must be WANTED ({package: version})."""
    out = in_root(root, title, command + " && dpkg-query -W " + " ".join(wanted))
    apt_lines(out)
    held = dict(line.split("\t") for line in out.splitlines()[-len(wanted):])
    if held != wanted:
        raise StepFailed(f"{title}: dpkg holds {held}, not {wanted}")
    print(f"   -> {', '.join(f'{name} {version}' for name, version in held.items())}", flush=True)


def revision_published(archive: Archive, revision: int) -> None:
    """Revision REVISION of trixie's amd64 package built and published beside what the repository holds."""
    archive.publish(uploads() + [changes_of(package("amd64", "trixie", revision))])


UPGRADE = "apt-get update -q && apt-get upgrade -y -q"


def two_newer_builds(archive: Archive, root: str) -> None:
    """Two newer builds of the same commit, published into the same repository one after the other,
    reach a machine holding the first version through apt upgrade; the machine then goes back to
    the one before with apt install zonepoint=VERSION."""
    for revision in (2, 3):
        revision_published(archive, revision)
        installed(root, f"trixie: apt upgrade to revision {revision}", UPGRADE, {"zonepoint": trixie_version(revision)})
    installed(root, "trixie: rolled back: apt install zonepoint=REVISION-2",
              f"apt-get install -y -q --allow-downgrades zonepoint={trixie_version(2)}",
              {"zonepoint": trixie_version(2)})


def three_newest_kept(archive: Archive, root: str) -> None:
    """With a fourth version published, the three newest are installable and the oldest is gone."""
    revision_published(archive, 4)
    out = in_root(root, "trixie: the versions apt can install", "apt-get update -q >/dev/null && "
                  "apt-cache madison zonepoint")
    listed = re.findall(r"^\s*zonepoint \| (\S+) \| " + re.escape(archive.url.rstrip("/")) + " ", out, re.M)
    print("   apt-cache madison zonepoint:\n   " + "\n   ".join(out.strip().splitlines()))
    wanted = [trixie_version(revision) for revision in (4, 3, 2)]
    if listed != wanted:
        raise StepFailed(f"the repository offers {listed}, not {wanted}")
    for version in wanted:
        out = in_root(root, f"trixie: apt install -s zonepoint={version}", "apt-get install -s -q --allow-downgrades "
                      f"zonepoint={version}", expect=rf"^Inst zonepoint .*\({re.escape(version)} |zonepoint is "
                      rf"already the newest version \({re.escape(version)}\)")
        print("   apt: " + next(line for line in out.splitlines() if "zonepoint" in line and version in line))
    refused(root, "trixie: the fourth version back is gone", f"apt-get install -s -q zonepoint={trixie_version(1)}",
            r"Version '.*' for 'zonepoint' was not found")


def tree_digest(folder: str) -> dict:
    """Every file under FOLDER (symlinks followed) and its SHA-256."""
    digests = {}
    for top, _, names in os.walk(os.path.realpath(folder)):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                digests[os.path.relpath(path, os.path.realpath(folder))] = hashlib.sha256(f.read()).hexdigest()
    return digests


def failed_republish(archive: Archive, root: str) -> None:
    """A republish that fails, with a package of a version already published but other bytes, then with
    a signing key that is missing, leaves the repository served as it was, byte for byte, and the
    machine still updates from it (to the newest version, from the rolled-back one)."""
    before, target = tree_digest(archive.out), os.path.realpath(archive.out)
    deb = package("amd64", "trixie", 4)
    forged = os.path.join(archive.work, "forged")
    shutil.rmtree(forged, ignore_errors=True)
    os.makedirs(forged)
    changes = os.path.join(forged, os.path.basename(changes_of(deb)))
    with open(changes_of(deb)) as f:
        text = f.read()
    with open(os.path.join(forged, os.path.basename(deb)), "wb") as f, open(deb, "rb") as original:
        f.write(original.read() + b"\n")
    with open(os.path.join(forged, os.path.basename(deb)), "rb") as f:
        data = f.read()
    name = re.escape(os.path.basename(deb))
    text = re.sub(rf"^ [0-9a-f]{{64}} \d+ ({name})$", lambda m: f" {hashlib.sha256(data).hexdigest()} {len(data)} "
                  f"{m.group(1)}", text, flags=re.M)
    with open(changes, "w") as f:
        f.write(text)
    for name in re.search(r"^Files:\n((?: .*\n?)+)", text, re.M).group(1).split()[4::5]:
        if not os.path.exists(os.path.join(forged, name)):
            os.link(os.path.join(os.path.dirname(deb), name), os.path.join(forged, name))
    command = archive.command([changes])
    missing = "0123456789ABCDEF0123456789ABCDEF01234567"
    for title, argv, words in (
            ("scripts/repository: a package published before, with other bytes", command,
             "differs from the published file"),
            ("scripts/repository: a signing key that is missing", command[:1] + ["--key", missing] + command[1:],
             "no secret key")):
        proc = run(argv, title=title, cwd=ROOT, env=archive.env, check=False)
        said = [line for line in proc.stdout.splitlines() if line.startswith(("FAIL:", "the repository served"))]
        print("   " + "\n   ".join(said), flush=True)
        if proc.returncode == 0 or not any(words in line for line in said):
            raise StepFailed(f"{title}: scripts/repository did not fail (exit status {proc.returncode})")
        if os.path.realpath(archive.out) != target or tree_digest(archive.out) != before:
            raise StepFailed(f"{title}: the repository served changed")
    print(f"   the repository served: {len(before)} files, the same bytes, still {os.path.basename(target)}")
    installed(root, "trixie: apt update && apt upgrade from the repository as it stayed", UPGRADE,
              {"zonepoint": trixie_version(4)})


def signed_by(folder: str, keys: list, archive: Archive) -> list:
    """The keys (of KEYS) that signed FOLDER/dists/trixie/InRelease, as gpgv says."""
    found = []
    for key in keys:
        ring = os.path.join(archive.work, f"{key}.gpg")
        run(["gpg", "--batch", "--yes", "--export", "--output", ring, key], env=archive.env, apart=True)
        proc = run(["gpgv", "--status-fd", "1", "--keyring", ring, os.path.join(folder, "dists/trixie/InRelease")],
                   check=False, apart=True)
        if re.search(rf"^\[GNUPG:\] VALIDSIG {key}\b", proc.stdout, re.M):
            found.append(key)
    return found


def keys_in(ring: str) -> list:
    lines = run(["gpg", "--batch", "--with-colons", "--show-keys", ring], apart=True).stdout.splitlines()
    return [line.split(":")[9] for before, line in zip(lines, lines[1:])
            if before.startswith("pub:") and line.startswith("fpr:")]


def key_rotation(archive: Archive, root: str) -> None:
    """A second key is added: the repository is signed by both and the keyring package, holding both,
    reaches the machine through apt upgrade; then the first key is dropped: the repository is signed
    by the second alone, the keyring package holding it alone arrives, and the machine keeps
    upgrading (back to the newest zonepoint after a rollback, from a repository the first key no
    longer signs)."""
    first = archive.keys[0]
    archive.keys.append(archive.new_key(archive.name + " 2"))
    second = archive.keys[1]
    stages = [("a second key added", [first, second], 2), ("the first key dropped", [second], 3)]
    for title, keys, version in stages:
        archive.keys[:] = keys
        print(f"-- {title}: scripts/repository --key {' --key '.join(keys)}", flush=True)
        archive.publish(uploads() + [changes_of(package("amd64", "trixie", 4))])
        signers = signed_by(archive.out, [first, second], archive)
        print(f"   dists/trixie/InRelease signed by: {', '.join(signers)}")
        if signers != keys:
            raise StepFailed(f"{title}: InRelease is signed by {signers}, not {keys}")
        if version == 3:
            in_root(root, "trixie: rolled back to revision 3", "apt-get install -y -q --allow-downgrades "
                    f"zonepoint={trixie_version(3)}")
        installed(root, f"trixie: apt update && apt upgrade, {title}", UPGRADE,
                  {"zonepoint": trixie_version(4), "zonepoint-archive-keyring": str(version)})
        ring = os.path.join(root, "usr/share/keyrings", KEYRING)
        with open(ring, "rb") as f, open(os.path.join(archive.out, KEYRING), "rb") as served:
            if f.read() != served.read():
                raise StepFailed(f"{title}: the machine's keyring is not the one served")
        held = keys_in(ring)
        print(f"   /usr/share/keyrings/{KEYRING} holds: {', '.join(held)}")
        if sorted(held) != sorted(keys):
            raise StepFailed(f"{title}: the machine's keyring holds {held}, not {keys}")


def signed_by_another_key(archive: Archive, other: Archive, root: str) -> None:
    archive.publish(uploads())
    copy = archive.tampered()
    repo = other.build(uploads(), archive.url).strip().splitlines()[-1]
    for name in ("InRelease", "Release.gpg"):
        shutil.copy(os.path.join(repo, "dists/trixie", name), os.path.join(copy, "dists/trixie", name))
    refused(root, "trixie: a repository signed by another key", "apt-get update -q",
            r"NO_PUBKEY|not signed|signatures couldn't be verified|Sub-process /usr/bin/sqv")


def unsigned(archive: Archive, root: str) -> None:
    archive.publish(uploads())
    copy = archive.tampered()
    for name in ("InRelease", "Release.gpg"):
        os.remove(os.path.join(copy, "dists/trixie", name))
    refused(root, "trixie: an unsigned repository", "apt-get update -q", r"is not signed|is no longer signed")


def changed_after_signing(archive: Archive, root: str) -> None:
    archive.publish(uploads())
    in_root(root, "trixie: the repository as published", "apt-get update -q")
    copy = archive.tampered()
    held = in_root(root, "trixie: the version installed", "dpkg-query -W -f='${Version}' zonepoint").strip()
    # One the machine does not hold, so that apt downloads it.
    debs = glob.glob(os.path.join(copy, "pool/trixie/zonepoint",
                                  f"zonepoint_{glob.escape(built_version())}-*~deb13_amd64.deb"))
    deb = min(deb for deb in debs if os.path.basename(deb).split("_")[1] != held)
    with open(deb, "r+b") as f:
        f.seek(-100, os.SEEK_END)
        f.write(b"changed after signing" * 4)
    refused(root, "trixie: a package changed after signing", "apt-get clean && apt-get install -y -q "
            "--allow-downgrades zonepoint=" + os.path.basename(deb).split("_")[1],
            r"Hash Sum mismatch|Hashes of expected file|unexpected size")


def work():
    return scratch("repository")


def archive(work: str) -> Archive:
    return Archive(work, "zonepoint test archive", "archive@example.invalid")


def published(archive: Archive) -> None:
    archive.publish(uploads())


def fresh_root(release: str, work: str, archive: Archive):
    return fresh_root_at(os.path.join(work, release), release, archive)


def root(work: str, archive: Archive):
    """The trixie machine that upgrades from the repository, rolls back and rotates keys."""
    return fresh_root_at(os.path.join(work, "upgrade"), "trixie", archive)


def first_version(root: str) -> None:
    installed(root, "trixie: the first version", "apt-get update -q && apt-get install -y -q zonepoint "
              "zonepoint-archive-keyring", {"zonepoint": trixie_version(1), "zonepoint-archive-keyring": "1"})


def other(work: str) -> Archive:
    return Archive(work, "another key", "other@example.invalid")


def main() -> int:
    parser = argparse.ArgumentParser()
    arguments(parser)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("repository.py needs root (chroot)")
    ensure("apt-utils", "gnupg", "gpgv", "mmdebstrap", "piuparts")
    checks = Runner("repository checks", args.stop_first)
    checks.fixture(work)
    checks.check(package, name="package {release}/{arch}", release=RELEASES, arch=ARCHITECTURES)
    checks.fixture(archive)
    checks.check(published, after=[package])
    each = checks.matrix(product(release=RELEASES), "{release}")
    each.fixture(fresh_root, after=[published])
    each.check(install, name="apt install")
    each.check(resolver, name="resolver on the {arch} lists", arch=ARCHITECTURES[1:], after=[install])
    checks.check(upgrade_across_releases, name="piuparts bookworm -> trixie", after=[published])
    # One trixie machine through the repository's life: its checks run in this order, each after the one
    # it builds on.
    checks.fixture(root, name="trixie: upgraded root", after=[published], scope="upgrade")
    checks.check(first_version, name="trixie: the first version", scope="upgrade")
    for check, name, after in (
            (two_newer_builds, "trixie: two newer builds, one rolled back", first_version),
            (three_newest_kept, "trixie: the three newest versions kept", two_newer_builds),
            (failed_republish, "trixie: a failed republish leaves the repository served", three_newest_kept),
            (key_rotation, "trixie: key rotation reaches the machine", three_newest_kept)):
        checks.check(check, name=name, after=[after], scope="upgrade")
    checks.fixture(other, name="another key", scope="upgrade")
    for check, name in ((signed_by_another_key, "refused: signed by another key"), (unsigned, "refused: unsigned"),
                        (changed_after_signing, "refused: changed after signing")):
        checks.check(check, name=name, scope="upgrade")
    status = checks.run()
    if status == 0:
        print("repository checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
