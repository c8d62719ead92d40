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
  - apt refuses a repository signed by another key, an unsigned one, and a package changed
    after signing; apt's own words are shown for each.
Each step prints what it runs; the first that fails ends the run with the step and why.
"""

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
from debian import ROOT, StepFailed, ensure, sources, step  # noqa: E402

RELEASES = {"bookworm": 12, "trixie": 13}
# mmdebstrap in a mount namespace of its own: no mount of a root outlives it, even when killed.
PRIVATE_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
ARCHES = ["amd64", "arm64", "armhf"]


def package(arch: str, release: str, revision: int = 1) -> str:
    path = os.path.join(ROOT, "build", "packages", f"zonepoint_1.0.0-{revision}~deb{RELEASES[release]}_{arch}.deb")
    if not os.path.exists(path):
        env = dict(os.environ, ZONEPOINT_DEB_REVISION=str(revision))
        step(f"the {release} {arch} package, revision {revision}", ["scripts/package", arch, release],
             cwd=ROOT, env=env)
    return path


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


def main() -> int:
    if os.geteuid() != 0:
        sys.exit("repository.py needs root (chroot)")
    ensure("reprepro", "gnupg", "mmdebstrap")
    work = tempfile.mkdtemp(prefix="zonepoint-repository-", dir="/var/tmp")
    results = []
    try:
        for release in RELEASES:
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
        for release, number in RELEASES.items():
            root = os.path.join(work, release)
            step(f"{release}: a fresh root (mmdebstrap --variant=apt)",
                 [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=apt", "--include=ca-certificates", release, root, *sources(release)])
            os.makedirs(os.path.join(root, "etc/apt/keyrings"), exist_ok=True)
            shutil.copy(os.path.join(served, "zonepoint-archive-keyring.gpg"), os.path.join(root, "etc/apt/keyrings"))
            with open(os.path.join(served, "zonepoint.sources")) as f:
                added = f.read().replace("Suites: trixie", f"Suites: {release}")
            with open(os.path.join(root, "etc/apt/sources.list.d/zonepoint.sources"), "w") as f:
                f.write(added)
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
        # A machine with the first version; then a newer build of the same commit, published into
        # the same repository, reaches it through apt upgrade.
        root = os.path.join(work, "upgrade")
        step("trixie: a fresh root for the upgrade", [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=apt",
                                                       "--include=ca-certificates", "trixie", root, *sources("trixie")])
        os.makedirs(os.path.join(root, "etc/apt/keyrings"), exist_ok=True)
        shutil.copy(os.path.join(served, "zonepoint-archive-keyring.gpg"), os.path.join(root, "etc/apt/keyrings"))
        shutil.copy(os.path.join(served, "zonepoint.sources"), os.path.join(root, "etc/apt/sources.list.d"))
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
    except StepFailed as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        # The keyrings' agents end with their folders.
        for home in ("gnupg", "other"):
            if os.path.isdir(os.path.join(work, home)):
                subprocess.run(["gpgconf", "--homedir", os.path.join(work, home), "--kill", "all"],
                               stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("\n".join(results))
    print("repository checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
