"""Builds the Debian source package of zonepoint and its binary package for one architecture and
release in a build root of that release (scripts/package says what and where)."""

import filecmp
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from . import host, roots, version as versions
from .releases import ARCHITECTURES, NUMBER, RELEASES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))


def native_architecture() -> str:
    """This machine's architecture, as dpkg names it."""
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def default_release(os_release: str = "/etc/os-release") -> str:
    """This machine's release when packages are built for it, else trixie."""
    try:
        with open(os_release) as f:
            m = re.search(r'^VERSION_CODENAME="?([^"\n]*)"?$', f.read(), re.M)
    except OSError:
        m = None
    return m.group(1) if m and m.group(1) in RELEASES else "trixie"


def build_root_options(release: str, native: str) -> tuple:
    """One build root per release, with the cross toolchains of the other architectures: the
    mmdebstrap options it is made with (part of its recipe, so kept as they were)."""
    includes = ("build-essential,cmake,pkg-config,file,dpkg-dev,debhelper,libcurl4-openssl-dev,libssl-dev"
                ",nlohmann-json3-dev,libgtest-dev,python3,xz-utils,libnl-route-3-dev,libminiupnpc-dev")
    archs = native
    for other in ARCHITECTURES:
        if other != native:
            archs += f",{other}"
            includes += f",crossbuild-essential-{other},libcurl4-openssl-dev:{other},libssl-dev:{other}"
            # pkgconf of the other architecture gives its pkg-config (aarch64-linux-gnu-pkg-config).
            includes += f",libnl-route-3-dev:{other},libminiupnpc-dev:{other},pkgconf:{other}"
    # The -dev packages of several architectures would clash on their man pages; a build needs none.
    return (f"build-{release}-{native}", release, "--variant=apt", f"--architectures={archs}",
            "--dpkgopt=path-exclude=/usr/share/man/*", "--dpkgopt=path-exclude=/usr/share/doc/*",
            "--dpkgopt=path-exclude=/usr/share/locale/*", f"--include={includes}")


def split_files(listing: bytes) -> tuple:
    """git's NUL-separated list of files as (the upstream tarball's, debian/'s), NUL-separated."""
    names = [name for name in listing.split(b"\0") if name]
    upstream = b"".join(name + b"\0" for name in names if not name.startswith(b"debian/"))
    debian = b"".join(name + b"\0" for name in names if name.startswith(b"debian/"))
    return upstream, debian


def _sha256_of(command: list) -> str:
    digest = hashlib.sha256()
    with subprocess.Popen(command, stdout=subprocess.PIPE) as proc:
        for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(chunk)
    if proc.returncode != 0:
        raise host.Failed(f"{command[0]} failed: {' '.join(command)}")
    return digest.hexdigest()


def inputs_text(orig_sha: str, debian_sha: str, recipe_file: str, recipe_mtime: int, words: str) -> str:
    """What a package is built from; the same text means the same bytes. Ends without a newline."""
    return f"{orig_sha}\n{debian_sha}\n{recipe_file}{recipe_mtime}\n{words}"


def _tar(files: str, epoch: str) -> list:
    return ["tar", "-C", ROOT, "--null", "-T", files, "--sort=name", f"--mtime=@{epoch}",
            "--owner=0", "--group=0", "--numeric-owner"]


def build(arch: str, release: str, native: str, epoch: str, revision: str, stdout=None) -> str:
    """The package of ARCH and RELEASE built (or kept, from the same inputs) in build/packages/; its path.
    STDOUT takes the build's own output (this process's by default)."""
    root = roots.cached_root(*build_root_options(release, native))
    preset = "release" if arch == native else f"release-{arch}"
    version = versions.version(ROOT)
    full = f"{version}-{revision}~deb{NUMBER[release]}"
    out = os.path.join(ROOT, "build/packages")
    os.makedirs(out, exist_ok=True)
    stage = tempfile.mkdtemp(prefix=".stage.", dir=out)
    try:
        return _build(arch, release, native, epoch, root, preset, version, full, out, stage, stdout)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def _build(arch, release, native, epoch, root, preset, version, full, out, stage, stdout) -> str:
    # The files of the tree as git knows them (changes not yet committed included).
    listing = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             stdout=subprocess.PIPE, check=True).stdout
    upstream, debian = split_files(listing)
    for name, data in (("upstream-files", upstream), ("debian-files", debian)):
        with open(os.path.join(stage, name), "wb") as f:
            f.write(data)
    # The upstream tarball: the tree without debian/, made here, so that every release and
    # architecture has the same bytes (one repository holds them all), and dated, owned and with
    # modes that do not depend on the clone.
    orig = f"zonepoint_{version}.orig.tar.xz"
    with open(os.path.join(stage, orig), "wb") as f:
        pack = subprocess.Popen(_tar(os.path.join(stage, "upstream-files"), epoch) +
                                ["--mode=a+rX,u+w,go-w", f"--transform=s,^,zonepoint-{version}/,", "-cf", "-"],
                                stdout=subprocess.PIPE)
        squeezed = subprocess.run(["xz", "-9", "-T1"], stdin=pack.stdout, stdout=f)
        pack.stdout.close()
        if pack.wait() != 0 or squeezed.returncode != 0:
            raise host.Failed("could not make the upstream tarball")
    # A package already built from the same inputs (the upstream tarball, debian/, the build root,
    # the version and the date) is the same bytes: it is kept rather than built again.
    deb = f"zonepoint_{full}_{arch}.deb"
    recipe = os.path.join(os.path.dirname(root), "recipe")
    with open(recipe) as f:
        recipe_file = f.read()
    with open(os.path.join(stage, orig), "rb") as f:
        orig_sha = hashlib.sha256(f.read()).hexdigest()
    inputs = inputs_text(orig_sha, _sha256_of(_tar(os.path.join(stage, "debian-files"), epoch) + ["-cf", "-"]),
                         recipe_file, int(os.stat(recipe).st_mtime),  # a root made again may hold newer packages
                         f"{arch} {release} {full} {epoch}")
    kept_inputs = os.path.join(out, f"zonepoint_{full}_{arch}.inputs")
    container = os.path.join(out, f"zonepoint_{full}_{arch}.container")
    try:
        with open(kept_inputs) as f:
            same_inputs = f.read().rstrip("\n") == inputs
    except OSError:
        same_inputs = False
    if (os.path.isfile(os.path.join(out, deb)) and os.path.isfile(container) and same_inputs
            and os.path.isfile(os.path.join(out, orig))
            and filecmp.cmp(os.path.join(stage, orig), os.path.join(out, orig), shallow=False)):
        print(f"{deb} is up to date: built from these same inputs", file=sys.stderr, flush=True)
        return os.path.join(out, deb)
    if os.path.exists(kept_inputs):
        os.remove(kept_inputs)
    # The source is read-only at /src, copied to /build/zonepoint-VERSION and built there: the same
    # folders in every clone.
    status = roots.in_root_copy(root, [f"SOURCE_DATE_EPOCH={epoch}", "python3", "/src/scripts/buildlib/debbuild.py",
                                       arch, native, release, version, full, preset],
                                binds=[f"{ROOT}:/src:ro", f"{stage}:/out"], stdout=stdout)
    if status != 0:
        raise host.Failed(status=status)
    if not os.path.isfile(os.path.join(stage, deb)):
        raise host.Failed(f"dpkg-buildpackage made no {deb}")
    os.replace(os.path.join(stage, "zonepoint-container"), container)
    for name in ("upstream-files", "debian-files"):
        os.remove(os.path.join(stage, name))
    for name in sorted(os.listdir(stage)):
        os.replace(os.path.join(stage, name), os.path.join(out, name))
    with open(kept_inputs, "w") as f:
        f.write(inputs + "\n")
    return os.path.join(out, deb)


def main(argv: list) -> int:
    native = native_architecture()
    arch = argv[0] if len(argv) > 0 and argv[0] else native
    release = argv[1] if len(argv) > 1 and argv[1] else default_release()
    if arch not in ARCHITECTURES:
        print(f"unknown architecture: {arch} (amd64, arm64 or armhf)", file=sys.stderr)
        return 2
    if release not in RELEASES:
        print(f"unknown release: {release} (bookworm or trixie)", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        # sudo starts from a clean environment and root's home: the caller's cache and date go along.
        host.can_be_root("building a package")
        passed = [f"ZONEPOINT_ROOTS={roots.cache()}"]
        passed += [f"{name}={os.environ[name]}" for name in ("SOURCE_DATE_EPOCH", "ZONEPOINT_DEB_REVISION")
                   if os.environ.get(name)]
        os.execvp("sudo", ["sudo", "env", *passed, os.path.join(ROOT, "scripts/package"), arch, release])
    print(built(arch, release, native), flush=True)
    return 0


def built(arch: str, release: str, native: str, stdout=None) -> str:
    """As root: the package of ARCH and RELEASE (build), dated SOURCE_DATE_EPOCH or the last commit, of
    revision ZONEPOINT_DEB_REVISION or 1; its path."""
    host.ensure("mmdebstrap", "util-linux", "mount", "git", "xz-utils")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        got = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        if got.returncode != 0:
            raise host.Failed("not a git checkout: set SOURCE_DATE_EPOCH")
        epoch = got.stdout.strip()
    return build(arch, release, native, epoch, os.environ.get("ZONEPOINT_DEB_REVISION") or "1", stdout)


if __name__ == "__main__":
    sys.exit(host.entry(main, sys.argv[1:]))
