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
Each step prints what it runs; the first that fails ends the run with the step and why.
"""

import base64
import functools
import glob
import http.server
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import steps  # noqa: E402
from steps import NUMBER, PRIVATE_MOUNTS, ROOT, StepFailed, ensure, mirror, run_check, sources, step, summary  # noqa: E402

ARCHES = ["amd64", "arm64", "armhf"]


def package(arch: str, release: str, revision: int = 1) -> str:
    """The package of ARCH, RELEASE and REVISION: built unless build/packages holds one built from
    this tree (scripts/package keeps those), so that the repository never mixes two trees."""
    return steps.package(arch, release, env=dict(os.environ, ZONEPOINT_DEB_REVISION=str(revision)))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder: str):
    handler = functools.partial(Quiet, directory=folder)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


def make_key(gnupg: str, name: str) -> str:
    os.makedirs(gnupg, mode=0o700, exist_ok=True)
    env = dict(os.environ, GNUPGHOME=gnupg)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", name, "ed25519", "sign", "never"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))


def build_repository(key: str, gnupg: str, url: str) -> str:
    env = dict(os.environ, GNUPGHOME=gnupg)
    return step("scripts/repository", ["scripts/repository", "--key", key, "--url", url],
                cwd=ROOT, env=env).strip().splitlines()[-1]


def fresh_root(root: str, release: str, served: str) -> str:
    """A fresh root of RELEASE holding only the repository's key and zonepoint.sources, as the
    README tells a user to add them."""
    step(f"{release}: a fresh root (mmdebstrap --variant=apt)",
         [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=apt", "--include=ca-certificates", release, root,
          *sources(release)])
    os.makedirs(os.path.join(root, "etc/apt/keyrings"), exist_ok=True)
    shutil.copy(os.path.join(served, "zonepoint-archive-keyring.gpg"), os.path.join(root, "etc/apt/keyrings"))
    with open(os.path.join(served, "zonepoint.sources")) as f:
        added = f.read().replace("Suites: trixie", f"Suites: {release}")
    with open(os.path.join(root, "etc/apt/sources.list.d/zonepoint.sources"), "w") as f:
        f.write(added)
    return root


def in_root(root: str, title: str, command: str, **kw) -> str:
    return step(title, ["chroot", root, "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                        "DEBIAN_FRONTEND=noninteractive", "sh", "-c", command], **kw)


def refused(root: str, title: str, command: str, words: str) -> str:
    """Runs COMMAND, which apt must refuse with WORDS; returns apt's own line."""
    print(f"== {title}\n   $ {command}", flush=True)
    proc = subprocess.run(["chroot", root, "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                           "DEBIAN_FRONTEND=noninteractive", "sh", "-c", command],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    out = proc.stdout.decode("utf-8", "replace")
    line = next((line for line in out.splitlines() if re.search(words, line)), None)
    if line is None:
        raise StepFailed(f"{title}: apt did not refuse with {words!r} (exit status {proc.returncode}):\n{out}")
    print(f"   apt: {line.strip()}", flush=True)
    return line.strip()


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


def upgrade_across_releases(work: str, served: str, url: str) -> str:
    """piuparts' upgrade test from bookworm to trixie, zonepoint coming from the repository."""
    scripts = os.path.join(work, "piuparts-scripts")
    os.mkdir(scripts)
    with open(os.path.join(served, "zonepoint-archive-keyring.gpg"), "rb") as f:
        key = base64.encodebytes(f.read()).decode().strip()
    for name, text in PIUPARTS_SCRIPTS.items():
        with open(os.path.join(scripts, name), "w") as f:
            f.write(text.replace("@KEY@", key))
        os.chmod(os.path.join(scripts, name), 0o755)
    tarball = os.path.join(work, "bookworm-systemd.tgz")
    step("bookworm: a minimal tarball with systemd, for piuparts",
         [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=minbase", "--include=systemd", "bookworm",
          tarball, *sources("bookworm")])
    repo = "deb [signed-by=/etc/apt/keyrings/zonepoint-archive-keyring.gpg] " + url + " bookworm main"
    out = step("piuparts -d bookworm -d trixie: zonepoint and its enabled timer through the upgrade",
               ["piuparts", "--basetgz", tarball, "--mirror", f"{mirror()} main", "-d", "bookworm", "-d", "trixie",
                *[f"--extra-repo={line}" for line in sources("bookworm")[1:]], f"--extra-repo={repo}",
                "--scriptsdir", scripts,
                # bookworm's piuparts finds debconf's cache, left by ca-certificates' scripts, on trixie.
                "--ignore=/var/cache/debconf/tmp.ci/", package("amd64", "trixie")],
               expect=r"INFO: PASS: All tests\.", log=os.path.join(work, "piuparts-upgrade.log"))
    for line in out.splitlines():
        if re.search(r"zonepoint \S+ on \w+ \(\w+\): timer", line) and "echo" not in line:
            print("   " + line.strip())
    return summary(out, r"INFO: (PASS|FAIL)")


def main() -> None:
    if os.geteuid() != 0:
        sys.exit("repository.py needs root (chroot)")
    ensure("reprepro", "gnupg", "mmdebstrap", "piuparts")
    work = tempfile.mkdtemp(prefix="zonepoint-repository-", dir="/var/tmp")
    results = []
    try:
        for release in NUMBER:
            for arch in ARCHES:
                package(arch, release)
        gnupg = os.path.join(work, "gnupg")
        key = make_key(gnupg, "zonepoint test archive <archive@example.invalid>")
        served = os.path.join(work, "served")
        os.mkdir(served)
        server, url = serve(served)

        def publish() -> None:
            repo = build_repository(key, gnupg, url)
            shutil.rmtree(served)
            shutil.copytree(repo, served)

        publish()
        for release, number in NUMBER.items():
            root = fresh_root(os.path.join(work, release), release, served)
            in_root(root, f"{release}: apt update && apt install zonepoint",
                    "apt-get update -q && apt-get install -y -q zonepoint && dpkg-query -W zonepoint")
            version = in_root(root, f"{release}: the version installed", "dpkg-query -W -f='${Version}' zonepoint")
            if version != f"1.0.0-1~deb{number}":
                raise StepFailed(f"{release}: installed {version}, not 1.0.0-1~deb{number}")
            results.append(f"{release}: apt install zonepoint -> {version}")
            for arch in ("arm64", "armhf"):
                out = in_root(root, f"{release}: apt's resolver on the {arch} lists",
                              f"dpkg --add-architecture {arch} && apt-get update -q >/dev/null && "
                              f"apt-get install -s -q zonepoint:{arch}",
                              expect=rf"^Inst zonepoint:{arch} .*1\.0\.0-1~deb{number}")
                results.append(f"{release}: {next(line for line in out.splitlines() if line.startswith('Inst zonepoint'))}")
                in_root(root, f"{release}: {arch} lists off again", f"dpkg --remove-architecture {arch}")
            shutil.rmtree(root)
        results.append("piuparts bookworm -> trixie: " + upgrade_across_releases(work, served, url))
        # A machine with the first version; then a newer build of the same commit, published into
        # the same repository, reaches it through apt upgrade.
        root = fresh_root(os.path.join(work, "upgrade"), "trixie", served)
        in_root(root, "trixie: the first version", "apt-get update -q && apt-get install -y -q zonepoint && "
                "dpkg-query -W zonepoint", expect=r"zonepoint\s+1\.0\.0-1~deb13")
        package("amd64", "trixie", revision=2)
        publish()
        out = in_root(root, "trixie: apt upgrade", "apt-get update -q && apt-get upgrade -y -q && "
                      "dpkg-query -W -f='${Version}\\n' zonepoint", expect=r"^1\.0\.0-2~deb13$")
        results.append("trixie: apt upgrade -> " + out.strip().splitlines()[-1])
        in_root(root, "trixie: removed again", "apt-get purge -y -q zonepoint")

        # The refusals.
        other = make_key(os.path.join(work, "other"), "another key <other@example.invalid>")
        repo = build_repository(other, os.path.join(work, "other"), url)
        for name in ("InRelease", "Release.gpg"):
            shutil.copy(os.path.join(repo, "dists/trixie", name), os.path.join(served, "dists/trixie", name))
        results.append("signed by another key: " + refused(
            root, "trixie: a repository signed by another key", "apt-get update -q",
            r"NO_PUBKEY|not signed|signatures couldn't be verified|Sub-process /usr/bin/sqv"))
        for name in ("InRelease", "Release.gpg"):
            os.remove(os.path.join(served, "dists/trixie", name))
        results.append("unsigned: " + refused(root, "trixie: an unsigned repository", "apt-get update -q",
                                               r"is not signed|is no longer signed"))
        publish()
        in_root(root, "trixie: the repository as published", "apt-get update -q")
        deb = glob.glob(os.path.join(served, "pool/main/z/zonepoint/zonepoint_1.0.0-2~deb13_amd64.deb"))[0]
        with open(deb, "r+b") as f:
            f.seek(-100, os.SEEK_END)
            f.write(b"changed after signing" * 4)
        results.append("changed after signing: " + refused(
            root, "trixie: a package changed after signing", "apt-get clean && apt-get install -y -q zonepoint",
            r"Hash Sum mismatch|Hashes of expected file|unexpected size"))
        server.shutdown()
    finally:
        # The keyrings' agents end with their folders.
        for home in ("gnupg", "other"):
            if os.path.isdir(os.path.join(work, home)):
                subprocess.run(["gpgconf", "--homedir", os.path.join(work, home), "--kill", "all"],
                               stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("\n".join(results))
    print("repository checks passed")


if __name__ == "__main__":
    sys.exit(run_check(main))
