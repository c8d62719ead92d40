"""build/repository, the signed apt repository of the packages in build/packages/ (scripts/repository
says what it holds).

It only moves forward: the state (the generations served, under build/repository-state/) is kept between
runs and each run adds what build/packages holds that is new. The three newest versions of each release
stay; older ones go. A run builds a whole new generation beside the one served (pool files hard-linked
from it), signs it and checks the signatures, and only then turns build/repository, a symlink, to it with
one rename(2): a failed run leaves the last good repository served untouched, and a client sees either
the one or the other. The generation before stays on disk until the next run, for clients still
downloading from it."""

import fcntl
import functools
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from . import host, keyring
from .releases import ARCHITECTURES, NUMBER, RELEASES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USAGE = "usage: scripts/repository --key FINGERPRINT [--key FINGERPRINT] [--url URL] [--out DIR] [--packages DIR]"
KEPT_VERSIONS = 3


def options(argv: list) -> tuple:
    """The command line as (keys, url, out, packages); ValueError on any other. --key may be given twice:
    the repository is then signed by both keys."""
    keys, url = [], "http://zonepoint.lan:8000/"
    folders = {"--out": os.path.join(ROOT, "build/repository"), "--packages": os.path.join(ROOT, "build/packages")}
    while argv:
        if argv[0] not in ("--key", "--url", *folders) or len(argv) < 2 or not argv[1]:
            raise ValueError(argv[0])
        if argv[0] == "--key":
            keys.append(argv[1])
        elif argv[0] == "--url":
            url = argv[1]
        else:
            folders[argv[0]] = os.path.abspath(argv[1])
        argv = argv[2:]
    if not keys or len(keys) > 2 or len(set(keys)) != len(keys):
        raise ValueError("one or two different keys")
    return keys, url, folders["--out"], folders["--packages"]


def source_file(url: str, release: str) -> str:
    """The deb822 source a machine of RELEASE adds to use the repository served at URL."""
    return (f"# zonepoint's apt repository, for Debian {NUMBER[release]} ({release}). The key comes with the\n"
            f"# package {keyring.NAME}; see zonepoint's README.\n"
            f"Types: deb\nURIs: {url}\nSuites: {release}\nComponents: main\nSigned-By: {keyring.INSTALLED}\n")


def release_options(release: str) -> list:
    """apt-ftparchive's options for the fields of RELEASE's Release file."""
    fields = {"Origin": "zonepoint", "Label": "zonepoint", "Suite": release, "Codename": release,
              "Architectures": " ".join(ARCHITECTURES), "Components": "main",
              "Description": f"zonepoint for Debian {NUMBER[release]} ({release})"}
    return [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()]


def version_of(name: str) -> str:
    """The Debian version a pool file's NAME carries (the upstream one for an upstream tarball)."""
    m = re.match(r"^[a-z0-9.+-]+_([^_]+?)(?:_[a-z0-9]+\.deb|\.dsc|\.debian\.tar\.\w+|\.orig\.tar\.\w+)$", name)
    if not m:
        raise ValueError(name)
    return m.group(1)


def release_of(name: str) -> str:
    """The release a pool file of zonepoint is for ("" for the upstream tarball, which they share)."""
    for release in RELEASES:
        if f"~deb{NUMBER[release]}" in version_of(name):
            return release
    return ""


def _compare(a: str, b: str) -> int:
    if a == b:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1


def newest_first(versions) -> list:
    return sorted(set(versions), key=functools.cmp_to_key(_compare), reverse=True)


def kept_files(names: list, release: str, count: int = KEPT_VERSIONS) -> tuple:
    """Of NAMES (zonepoint's pool files), the ones of RELEASE's COUNT newest versions and the upstream
    tarballs they use, as (files, versions newest first)."""
    mine = [name for name in names if release_of(name) == release]
    versions = newest_first(version_of(name) for name in mine if name.endswith(".deb"))[:count]
    upstreams = {version.rsplit("-", 1)[0] for version in versions}
    files = [name for name in mine if version_of(name) in versions]
    files += [name for name in names if not release_of(name) and version_of(name) in upstreams]
    return sorted(files), versions


def changes_files(changes: str) -> dict:
    """The files an upload's .changes lists, but for its .buildinfo: {name: sha256}."""
    with open(changes) as f:
        text = f.read()
    m = re.search(r"^Checksums-Sha256:\n((?: .*\n?)+)", text, re.M)
    if not m:
        raise host.Failed(f"{changes}: no Checksums-Sha256 field")
    listed = dict(reversed(line.split()[::2]) for line in m.group(1).splitlines())
    return {name: sha for name, sha in listed.items() if not name.endswith(".buildinfo")}


def _sha256(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def uploads(packages: str, published: dict) -> dict:
    """The files of every upload in PACKAGES: {name: path}, each checked against its .changes and against
    the file of the same name already published (PUBLISHED: {name: path}), which it must equal."""
    found = {}
    for changes in sorted(glob.glob(os.path.join(packages, "zonepoint_*.changes"))):
        for name, sha in changes_files(changes).items():
            path = os.path.join(packages, name)
            if not os.path.isfile(path) or _sha256(path) != sha:
                raise host.Failed(f"{path} is missing or is not the file {os.path.basename(changes)} lists")
            if name in published and not _same(path, published[name]):
                raise host.Failed(f"{path} differs from the published file of the same name: a version is "
                                  "published once (a new commit or ZONEPOINT_DEB_REVISION makes a newer one)")
            found[name] = path
    return found


def _same(a: str, b: str) -> bool:
    return os.path.samefile(a, b) or _sha256(a) == _sha256(b)


def _link(source: str, target: str) -> None:
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def current(out: str) -> tuple:
    """The generation OUT serves, as (its folder, its state), or ("", {}) when there is none yet."""
    if not os.path.islink(out):
        return "", {}
    folder = os.path.realpath(out)
    try:
        with open(folder + ".json") as f:
            return folder, json.load(f)
    except OSError:
        return "", {}


def sign(release_file: str, folder: str, keys: list, env: dict) -> None:
    """InRelease and Release.gpg beside RELEASE_FILE, each signed by every one of KEYS. gpg asks gpg-agent for
    each key's passphrase (its pinentry prompts, unless the passphrase is preset)."""
    users = [option for key in keys for option in ("--local-user", key)]
    for mode, name in (("--clearsign", "InRelease"), ("--detach-sign", "Release.gpg")):
        host.run(["gpg", "--yes", "--quiet", "--armor", "--digest-algo", "SHA512", *users, mode,
                  "--output", os.path.join(folder, name), release_file], env=env)


def signatures_good(folder: str, ring: str, keys: list) -> None:
    """Each of KEYS signed FOLDER's InRelease and Release.gpg, as gpgv sees it with the keyring RING."""
    for name, extra in (("InRelease", []), ("Release.gpg", [os.path.join(folder, "Release")])):
        proc = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", ring, os.path.join(folder, name), *extra],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        signed = {line.split()[2] for line in proc.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")}
        signed |= {line.split()[-1] for line in proc.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")}
        if proc.returncode != 0 or not all(any(s.endswith(key.upper()) for s in signed) for key in keys):
            raise host.Failed(f"{folder}/{name} is not signed by every key ({', '.join(keys)})")


def index(generation: str, release: str) -> None:
    """dists/RELEASE of GENERATION from pool/RELEASE: Packages for each architecture, Sources, and the
    Release file (signed later)."""
    dist = os.path.join(generation, "dists", release)
    pool = os.path.join("pool", release)
    lists = [(f"main/binary-{arch}/Packages", ["--arch", arch, "packages", pool]) for arch in ARCHITECTURES]
    lists.append(("main/source/Sources", ["sources", pool]))
    for path, command in lists:
        target = os.path.join(dist, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            host.run(["apt-ftparchive", *command], cwd=generation, stdout=f, stderr=subprocess.DEVNULL)
        host.run(["xz", "-k", "-9", target])
    release_file = os.path.join(generation, f".Release.{release}")
    with open(release_file, "wb") as f:
        host.run(["apt-ftparchive", *release_options(release), "release", dist], stdout=f)
    os.replace(release_file, os.path.join(dist, "Release"))


def generation_number(state_dir: str) -> int:
    numbers = [int(name) for name in os.listdir(state_dir) if name.isdigit()]
    return max(numbers, default=0) + 1


def main(argv: list) -> int:
    try:
        keys, url, out, packages = options(argv)
    except ValueError:
        print(USAGE, file=sys.stderr)
        return 2
    host.ensure("apt-utils", "gnupg", "gpgv", "xz-utils")
    env = dict(os.environ)
    for key in keys:
        if subprocess.run(["gpg", "--batch", "--list-secret-keys", key], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            home = os.environ.get("GNUPGHOME") or f"{os.environ.get('HOME', '')}/.gnupg"
            raise host.Failed(f"no secret key {key} in {home}: make one first (see docs/repository.md)")
    state_dir = out + "-state"
    os.makedirs(state_dir, exist_ok=True)
    with open(os.path.join(state_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return publish(keys, url, out, packages, state_dir, env)


def publish(keys: list, url: str, out: str, packages: str, state_dir: str, env: dict) -> int:
    served, state = current(out)
    published = {}
    if served:
        for path in glob.glob(os.path.join(served, "pool/*/*/*")):
            published.setdefault(os.path.basename(path), path)
    fingerprints = []
    for key in keys:
        listing = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", key], stdout=subprocess.PIPE,
                                 text=True, env=env).stdout
        fingerprints.append(next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")))
    found = dict(published)
    found.update(uploads(packages, published))
    found = {name: path for name, path in found.items() if not name.startswith(keyring.NAME + "_")}

    number = generation_number(state_dir)
    generation = os.path.join(state_dir, str(number))
    shutil.rmtree(generation, ignore_errors=True)
    try:
        ring = keyring.export(sorted(fingerprints), env)
        version = keyring.next_version(state.get("keyring", {}), fingerprints)
        package = keyring.build(ring, sorted(fingerprints), version, keyring.created(fingerprints, env),
                                os.path.join(ROOT, "debian/copyright"), tempfile.mkdtemp(prefix=".keyring.",
                                                                                         dir=state_dir))
        old = published.get(os.path.basename(package))
        if old and not _same(package, old):
            raise host.Failed(f"{os.path.basename(package)} came out other than the published one")
        said = []
        for release in RELEASES:
            files, versions = kept_files(list(found), release)
            if not versions:
                raise host.Failed(f"no {release} package in {packages} (scripts/package ARCH {release})")
            for name in files:
                _link(found[name], os.path.join(generation, "pool", release, "zonepoint", name))
            _link(package, os.path.join(generation, "pool", release, keyring.NAME, os.path.basename(package)))
            archs = len([n for n in files if n.endswith(".deb") and version_of(n) == versions[0]
                         and not n.startswith("zonepoint-dbgsym_")])
            said.append(f"{release}: zonepoint {versions[0]}, {archs} architecture{'s' * (archs != 1)}; "
                        f"kept: {', '.join(versions[1:]) or 'none'}")
        shutil.rmtree(os.path.dirname(package))
        with open(os.path.join(generation, f"{keyring.NAME}.gpg"), "wb") as f:
            f.write(ring)
        for release in RELEASES:
            with open(os.path.join(generation, f"zonepoint-{release}.sources"), "w") as f:
                f.write(source_file(url, release))
            index(generation, release)
            dist = os.path.join(generation, "dists", release)
            sign(os.path.join(dist, "Release"), dist, fingerprints, env)
            signatures_good(dist, os.path.join(generation, f"{keyring.NAME}.gpg"), fingerprints)
        with open(generation + ".json", "w") as f:
            json.dump({"keyring": {"keys": sorted(fingerprints), "version": version}}, f)
    except BaseException:
        shutil.rmtree(generation, ignore_errors=True)
        for path in glob.glob(os.path.join(state_dir, ".keyring.*")):
            shutil.rmtree(path, ignore_errors=True)
        print(f"the repository served stays as it was: {os.path.basename(served) if served else 'none'}",
              file=sys.stderr, flush=True)
        raise
    switch(out, generation)
    # The generation served until now stays for clients still downloading from it; older ones go.
    for name in os.listdir(state_dir):
        if name.split(".")[0].isdigit() and name.split(".")[0] not in (str(number), os.path.basename(served)):
            path = os.path.join(state_dir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    for line in said:
        print(line, flush=True)
    print(f"{keyring.NAME} {version}: {', '.join(sorted(fingerprints))}", flush=True)
    print(out, flush=True)
    return 0


def switch(out: str, generation: str) -> None:
    """Turns OUT, a symlink, to GENERATION in one rename(2). A folder left at OUT by an earlier layout, not
    kept state, is removed first."""
    if os.path.isdir(out) and not os.path.islink(out):
        shutil.rmtree(out)
    link = out + ".new"
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.relpath(generation, os.path.dirname(out)), link)
    os.replace(link, out)


if __name__ == "__main__":
    sys.exit(host.entry(main, sys.argv[1:]))
