#!/usr/bin/env python3
"""The README's per-machine steps, run as written on fresh minimal systems (needs root):

  tests/package/machines.py [RELEASE...]      (default: bookworm trixie)

The commands are the README's own: the fenced block after "<!-- per-machine install -->" and the
one after "<!-- per-machine removal -->", the building PC's address http://pc.lan:8000/ replaced
by that of the repository served here, which scripts/repository builds from the six packages
(built first where missing) with a key made for the run. In a fresh root of each release
(mmdebstrap --variant=minbase: no sudo, curl, gpg or CA certificates):
  - as root, the install block with sudo left out, as the README says: apt installs the release's
    build and the keyring package, zonepoint --version names the build, and the key's sha256sum
    the block prints is that of the key served;
  - the removal block: no zonepoint package, keyring, source or list of the repository is left;
and on trixie the same as a user with sudo (installed first, as a desktop has it; a NOPASSWD
entry for the check), the blocks exactly as written. apt's questions are answered yes.
Each check prints what it runs; a failed one is said with FAIL: and the checks that need it are
skipped, the others still run; a table of every check, its verdict and its time ends the run.
"""

import contextlib
import functools
import glob
import hashlib
import http.server
import os
import re
import shlex
import socketserver
import sys
import threading

from checks import CLEAN_ENV, ROOT, Runner, StepFailed, command_line, release_root, run, scratch, step
from steps import built_version, ensure, package, sources
from buildlib.releases import ARCHITECTURES, NUMBER, RELEASES

PC = "http://pc.lan:8000/"
KEYRING = "/usr/share/keyrings/zonepoint-archive-keyring.gpg"
SOURCE = "/etc/apt/sources.list.d/zonepoint.sources"
PACKAGES = ("zonepoint", "zonepoint-archive-keyring")
# The user of a desktop, with sudo.
USER = "desk"
# The release whose root is also set up as a desktop, with sudo.
DESKTOP = "trixie"


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def repository(work: str):
    """The repository scripts/repository builds, with a key made for the run, from this tree's
    packages alone, served on 127.0.0.1; yields (its URL, its folder). The key's agent ends with it."""
    gnupg = os.path.join(work, "gnupg")
    os.makedirs(gnupg, mode=0o700)
    env = dict(os.environ, GNUPGHOME=gnupg)
    try:
        run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "zonepoint test archive "
             "<archive@example.invalid>", "ed25519", "sign", "never"], env=env)
        out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env, apart=True).stdout
        key = next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))
        # This tree's uploads only: build/packages may also hold earlier builds.
        packages = os.path.join(work, "packages")
        os.mkdir(packages)
        for changes in glob.glob(os.path.join(ROOT, "build/packages", f"zonepoint_{glob.escape(built_version())}-1~*"
                                              ".changes")):
            with open(changes) as f:
                named = re.findall(r"^ [0-9a-f]{32} \d+ \S+ \S+ (\S+)$", f.read(), re.M)
            for name in {os.path.basename(changes), *named} - set(os.listdir(packages)):
                os.link(os.path.join(ROOT, "build/packages", name), os.path.join(packages, name))
        repo = os.path.join(work, "repository")
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=repo))
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        try:
            step("scripts/repository", ["scripts/repository", "--key", key, "--url", url, "--out", repo,
                                        "--packages", packages], cwd=ROOT, env=env)
            server.daemon_threads = True
            threading.Thread(target=server.serve_forever, daemon=True).start()
            yield url, os.path.realpath(repo)
        finally:
            server.shutdown()
            server.server_close()
    finally:
        run(["gpgconf", "--homedir", gnupg, "--kill", "all"], check=False)


def readme_block(marker: str) -> str:
    """The fenced block that follows the line MARKER in the README."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    m = re.search(rf"^{re.escape(marker)}\n```sh\n(.*?)^```$", text, re.M | re.S)
    if not m:
        raise StepFailed(f"README.md has no fenced sh block right after {marker}")
    return m.group(1)


def as_root(block: str) -> str:
    """BLOCK as the README says root types it: without sudo."""
    return re.sub(r"\bsudo ", "", block)


@contextlib.contextmanager
def fresh_root(work: str, release: str, desktop: bool):
    """A fresh minimal root of RELEASE; a DESKTOP also has sudo and a user allowed to use it."""
    name = f"{release}-desktop" if desktop else release
    extra = ["--include=sudo"] if desktop else []
    with release_root(f"{release}: a fresh minimal {'desktop (with sudo)' if desktop else 'system'} "
                      "(mmdebstrap --variant=minbase)", os.path.join(work, name), release, sources(release),
                      "--variant=minbase", *extra) as root:
        absent = run(_in(root, "for c in sudo curl wget gpg; do command -v $c || true; done; "
                         "ls /etc/ssl/certs 2>/dev/null || true"), apart=True).stdout.split()
        wanted_absent = [p for p in absent if not p.endswith("/sudo")] if desktop else absent
        if wanted_absent:
            raise StepFailed(f"{release}: the fresh root is not minimal: it holds {' '.join(wanted_absent)}")
        if desktop:
            run(_in(root, f"useradd --create-home --shell /bin/sh {USER} && "
                    f"echo '{USER} ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/{USER} && chmod 440 /etc/sudoers.d/{USER}"))
        yield root


def _in(root: str, script: str, user: str = "") -> list:
    """SCRIPT run by sh -e inside ROOT with a clean environment: as root, or as USER (with the
    environment a login gives), /proc and /dev mounted for as long as it runs."""
    who = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "env", f"HOME=/home/{user}",
           f"USER={user}", f"LOGNAME={user}"] if user else []
    return ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private", "sh", "-ec",
            'mount -t proc proc "$1/proc"; mount --rbind /dev "$1/dev"; shift; exec "$@"', "sh", root,
            "chroot", root, "env", "-i", *CLEAN_ENV, *who, "sh", "-ec", script]


def readme_steps(title: str, root: str, block: str, url: str, user: str = "") -> str:
    """The README's BLOCK, the PC's address replaced by URL, run in ROOT (as USER, or as root
    without sudo); every question answered yes. Returns what it printed."""
    if "download-file" in block and PC not in block:
        raise StepFailed(f"the README's block no longer downloads from {PC}: {block}")
    script = block.replace(PC, url)
    script = script if user else as_root(script)
    out = run(_in(root, "set -x\n" + script, user), title=title, input="y\n" * 20, timeout=900).stdout
    print("   | " + "\n   | ".join(out.rstrip().splitlines()), flush=True)
    return out


def installed(root: str, release: str, url: str, repo: str, user: str = "") -> None:
    who = f" as {user}, with sudo" if user else " as root"
    out = readme_steps(f"{release}: the README's install{who}", root, readme_block("<!-- per-machine install -->"),
                       url, user)
    wanted = f"{built_version()}-1~deb{NUMBER[release]}"
    versions = run(_in(root, "dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\\n' " + " ".join(PACKAGES)),
                   apart=True).stdout
    print("   " + "\n   ".join(versions.strip().splitlines()))
    if not re.search(rf"^zonepoint {re.escape(wanted)} ii", versions, re.M):
        raise StepFailed(f"{release}: zonepoint {wanted} is not installed: {versions.strip()}")
    if not re.search(r"^zonepoint-archive-keyring \S+ ii", versions, re.M):
        raise StepFailed(f"{release}: zonepoint-archive-keyring is not installed: {versions.strip()}")
    said = [line for line in out.splitlines() if line.startswith("zonepoint ")]
    if not said or built_version() not in said[-1]:
        raise StepFailed(f"{release}: zonepoint --version did not name {built_version()}: {said}")
    print(f"   zonepoint --version: {said[-1]}")
    with open(os.path.join(repo, "zonepoint-archive-keyring.gpg"), "rb") as f:
        served = hashlib.sha256(f.read()).hexdigest()
    if not re.search(rf"^{served}  {re.escape(KEYRING)}$", out, re.M):
        raise StepFailed(f"{release}: the README's sha256sum did not print the served key's {served}")
    print(f"   sha256sum of the key: {served}, the served key's")


def removed(root: str, release: str, url: str, user: str = "") -> None:
    who = f" as {user}, with sudo" if user else " as root"
    readme_steps(f"{release}: the README's removal{who}", root, readme_block("<!-- per-machine removal -->"), url,
                 user)
    left = run(_in(root, "dpkg-query -W -f '${Package} ${db:Status-Abbrev}\\n' " + " ".join(PACKAGES)
                   + " 2>/dev/null || true"), apart=True).stdout
    left_packages = [line for line in left.splitlines() if not line.split()[1:2] in ([], ["un"])]
    host = re.sub(r"^https?://", "", url).rstrip("/").replace("/", "_")
    files = [path for path in (KEYRING, SOURCE) if os.path.lexists(root + path)]
    files += glob.glob(os.path.join(root, "var/lib/apt/lists", glob.escape(host) + "*"))
    mentions = run(_in(root, f"grep -rl {shlex.quote(url)} /etc/apt /usr/share/keyrings || true"),
                   apart=True).stdout.split()
    if left_packages or files or mentions:
        raise StepFailed(f"{release}: the README's removal left {left_packages + files + mentions}")
    print(f"   {release}: no zonepoint package, key, source or list left")


def work():
    return scratch("machines")


def readme_install(fresh_root: str, repository: tuple, release: str, user: str) -> None:
    installed(fresh_root, release, *repository, user)


def readme_removal(fresh_root: str, repository: tuple, release: str, user: str) -> None:
    removed(fresh_root, release, repository[0], user)


def main() -> int:
    args = command_line("machines.py", "releases", RELEASES, "chroot, mmdebstrap")
    ensure("gnupg", "mmdebstrap", "util-linux")
    checks = Runner("per-machine steps", args.stop_first)
    checks.fixture(work)
    checks.check(package, name="package {release}/{arch}", release=RELEASES, arch=ARCHITECTURES)
    checks.fixture(repository, after=[package])
    # Each release as a system set up by root, and the desktop's release also as a user's, with sudo.
    each = checks.matrix([{"where": f"{release}{' desktop' if desktop else ''}", "release": release,
                           "desktop": desktop, "user": USER if desktop else ""}
                          for release in args.releases for desktop in ([False, True] if release == DESKTOP
                                                                       else [False])], "{where}")
    each.fixture(fresh_root, after=[repository])
    each.check(readme_install, name="the README's install")
    each.check(readme_removal, name="the README's removal", after=[readme_install])
    status = checks.run()
    if status == 0:
        print(f"per-machine steps passed: {' '.join(args.releases)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
