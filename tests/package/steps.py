"""What the package checks share beside their runner (checks.py): the facts about this machine's
archives and the program's packages that the checks compare with, and the releases' table."""

import functools
import gzip
import os
import re
import tempfile

from checks import ROOT, StepFailed, note, run, step  # checks puts scripts/ on sys.path
import buildlib.host
import buildlib.roots
import buildlib.sources
import buildlib.version
from buildlib.releases import CURL, NUMBER, SSL


def _or_step_failed(call, *args):
    """CALL(*ARGS), a buildlib function; the exception it fails with is turned into a failed step, so
    that the runner goes on with the other checks."""
    try:
        return call(*args)
    except buildlib.host.Failed as e:
        raise StepFailed(e.why or f"{call.__module__}.{call.__name__}{args}: exit status {e.status} "
                         "(the reason is above)") from e


@functools.cache
def mirror() -> str:
    """The Debian mirror of this machine's own apt sources, as the package scripts use it."""
    return _or_step_failed(buildlib.sources.mirror)


@functools.cache
def sources(release: str) -> tuple:
    """The apt source lines of RELEASE, its -updates and -security suites included, as the
    package scripts give them to mmdebstrap."""
    return tuple(_or_step_failed(buildlib.sources.sources, release))


def cached_root(name: str, release: str, *options: str) -> str:
    """The root NAME of RELEASE kept between runs, made with mmdebstrap's OPTIONS when missing or a
    week old (buildlib.roots, as the build roots are); to be used through throwaway copies."""
    return _or_step_failed(buildlib.roots.cached_root, name, release, *options)


def ensure(*packages: str) -> None:
    _or_step_failed(buildlib.host.ensure, *packages)


def package(arch: str, release: str, env: dict = None) -> str:
    """Builds (or finds) the package for ARCH and RELEASE; returns its path."""
    out = step(f"{release}/{arch}: the package (scripts/package {arch} {release})",
               ["scripts/package", arch, release], cwd=ROOT, env=env)
    return out.strip().splitlines()[-1]


@functools.cache
def built_version() -> str:
    """The upstream version scripts/package builds this tree as (1.0.0+12.g0123456789ab, say)."""
    return _or_step_failed(buildlib.version.version, ROOT)


def summary(output: str, pattern: str) -> str:
    lines = [line for line in output.splitlines() if re.search(pattern, line)]
    return lines[-1] if lines else "(no summary line)"


def cmake_value(pattern: str) -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(pattern, f.read(), re.M).group(1)


def check_version_inside(deb: str, where: str, full: str, release: str) -> None:
    """DEB's changelog is the project's history (debian/changelog) with the entry of FULL, the
    package's version, for RELEASE on top, and its program and manual carry the upstream version."""
    upstream = full.rsplit("-", 1)[0]
    with open(os.path.join(ROOT, "debian/changelog")) as f:
        history = f.read()
    with tempfile.TemporaryDirectory(prefix="zonepoint-deb-") as tree:
        run(["dpkg-deb", "-x", deb, tree], apart=True)
        with gzip.open(os.path.join(tree, "usr/share/doc/zonepoint/changelog.Debian.gz"), "rt") as f:
            changelog = f.read()
        with open(os.path.join(tree, "usr/bin/zonepoint"), "rb") as f:
            program = f.read()
        with gzip.open(os.path.join(tree, "usr/share/man/man1/zonepoint.1.gz"), "rt") as f:
            manual = f.readline()
    entries = re.findall(r"^zonepoint \((\S+)\) (\w+);", changelog, re.M)
    print(f"   changelog: {', '.join(' '.join(entry) for entry in entries)}")
    if not entries or entries[0] != (full, release):
        raise StepFailed(f"{where}: the changelog's latest entry is not {full} {release}: {entries[:1]}")
    if not changelog.endswith(history) or changelog.count("\nzonepoint (") > history.count("\nzonepoint (") + 1:
        raise StepFailed(f"{where}: the changelog is not debian/changelog with one entry on top")
    if upstream.encode() + b"\0" not in program:
        raise StepFailed(f"{where}: /usr/bin/zonepoint does not hold its version {upstream}")
    if f'"zonepoint {upstream}"' not in manual:
        raise StepFailed(f"{where}: the manual names another version: {manual.strip()}")


def check_fields(deb: str, arch: str, release: str) -> None:
    """The control fields of DEB, built for ARCH and RELEASE, and the version it holds inside."""
    def field(name: str) -> str:
        return run(["dpkg-deb", "--field", deb, name], apart=True).stdout.strip()
    note(f"{release}/{arch}: fields")
    where = f"{arch}/{release}"
    version = field("Version")
    wanted = f"{built_version()}-1~deb{NUMBER[release]}"
    print(f"   Version: {version}\n   Architecture: {field('Architecture')}\n   Depends: {field('Depends')}"
          f"\n   Installed-Size: {field('Installed-Size')}\n   size: {os.path.getsize(deb)} bytes")
    if version != wanted:
        raise StepFailed(f"{where}: version {version}, not {wanted}")
    if field("Architecture") != arch:
        raise StepFailed(f"{where}: the package is for {field('Architecture')}")
    depends = field("Depends")
    minimum = cmake_value(r"^set\(ZONEPOINT_CURL_MINIMUM ([0-9.]+)\)")
    for needed in (f"{CURL[release]} (>= {minimum})", f"{SSL[release]} ", "ca-certificates"):
        if needed not in depends:
            raise StepFailed(f"{where}: Depends lacks {needed}: {depends}")
    if sum(part.strip().startswith("libcurl") for part in depends.split(",")) != 1:
        raise StepFailed(f"{where}: Depends names libcurl more than once: {depends}")
    check_version_inside(deb, where, version, release)


def fields(package: str, arch: str, release: str) -> None:
    """The fields of PACKAGE, built for ARCH and RELEASE (check_fields)."""
    check_fields(package, arch, release)


def lintian_clean(changes: str, judge=step) -> None:
    """lintian on the source and binary packages CHANGES names: no error or warning. JUDGE runs
    lintian's command as a step, as step does (here), or elsewhere (in a root of the package's
    release), and returns its output."""
    # lintian exits with 2 when it finds errors (1: it could not run); the tags are judged here.
    out = judge(f"lintian {os.path.basename(changes)}", ["lintian", "--tag-display-limit", "0", changes],
                statuses=(0, 2))
    tags = [line for line in out.splitlines() if re.match(r"[EW]: ", line)]
    print("   " + ("\n   ".join(tags) if tags else "lintian: no errors or warnings"))
    if tags:
        raise StepFailed("lintian reports errors or warnings:\n" + "\n".join(tags))
