#!/usr/bin/env python3
"""The amd64 package of each release, checked with Debian's own tools.

  tests/package/debian.py [RELEASE...]      (default: bookworm trixie; needs root)

For each RELEASE: the package is built (scripts/package amd64 RELEASE); its fields are that
release's (version, Depends with libcurl once and at least the version the program needs). The
package is then judged by the release's own tools, run inside a root of the release made with
mmdebstrap from this machine's own archives (the release, its -updates and -security suites) and
holding lintian, piuparts, autopkgtest and the package; each tool says its version first, which
must be the one that root holds:
  - lintian finds nothing on the source and the binary;
  - piuparts installs the package in a minimal tarball of the release (mmdebstrap
    --variant=minbase), removes and purges it, and finds nothing left behind;
  - autopkgtest runs debian/tests (the end-to-end suite against the installed /usr/bin/zonepoint,
    the mock world included) with its "null" backend: the root is the testbed (the unshare
    backend would need subordinate id ranges for root in /etc/subuid, a change to this machine
    that a check should not make).
  - in that root the man page renders without a warning, and systemd-analyze verifies the
    installed units, which installing has not enabled.
Each check prints what it runs; a failed one is said with FAIL: and the checks that need it are
skipped, the others still run; a table of every check, its verdict and its time ends the run.
"""

import contextlib
import functools
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import (AUTOMOUNT, ROOT, Runner, StepFailed, command_line, inside, release_root, run, scratch,  # noqa: E402
                    step)
from judges import inside_changes, installed, judged, judged_files, tools_root  # noqa: E402
from steps import check_fields, ensure, lintian_clean, mirror, package, sources, summary  # noqa: E402
from buildlib.releases import RELEASES  # noqa: E402


@contextlib.contextmanager
def source_tree(work: str):
    """The source tree as git knows it, for autopkgtest's tests."""
    source = os.path.join(work, "source")
    os.mkdir(source)
    files = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                apart=True).stdout
    run(["sh", "-ec", f'tar -C "{ROOT}" --null -T - -cf - | tar -C "{source}" -xf -'], input=files)
    yield source


def lintian_shown(release: str, tools: str, folder: str) -> None:
    pedantic = judged(release, tools, folder, "lintian", "lintian --pedantic (shown, not judged)",
                      ["lintian", "--pedantic", "-I", "--tag-display-limit", "0", inside_changes(folder)])
    print(f"lintian {release}: no errors or warnings; pedantic and info: "
          + ("; ".join(line for line in pedantic.splitlines() if re.match(r"[IP]: ", line)) or "none"))


def piuparts(release: str, work: str, deb: str, tarball: str, tools: str, folder: str) -> None:
    # The tarball goes beside the package (one file system: a link), where piuparts unpacks it.
    os.link(tarball, os.path.join(folder, "base.tgz"))
    # piuparts takes the release's own mirror; its -updates and -security suites come as
    # extra sources, as the tarball has them.
    extra = [f"--extra-repo={line}" for line in sources(release)[1:]]
    out = judged(release, tools, folder, "piuparts", "piuparts (install, remove, purge, nothing left behind)",
                 ["piuparts", "--basetgz", "/judged/base.tgz", "--mirror", f"{mirror()} main", "-d", release,
                  *extra, f"/judged/{os.path.basename(deb)}"], expect=r"INFO: PASS: All tests\.",
                 log=os.path.join(work, f"piuparts-{release}.log"))
    print(f"piuparts {release}: {summary(out, r'INFO: (PASS|FAIL)')}")


def man_page(release: str, testbed: str) -> None:
    page = step(f"{release}: the man page", inside(testbed, "sh", "-c", "MANWIDTH=80 man --warnings -l "
                "/usr/share/man/man1/zonepoint.1.gz 2>/tmp/man-warnings; cat /tmp/man-warnings >&2"))
    with open(os.path.join(testbed, "tmp/man-warnings")) as f:
        if f.read().strip():
            raise StepFailed(f"{release}: man warns: {page[-400:]}")
    if "EXIT STATUS" not in page:
        raise StepFailed(f"{release}: the man page has no EXIT STATUS section")


def units(release: str, testbed: str) -> None:
    units = "/usr/lib/systemd/system"
    verify = step(f"{release}: systemd-analyze verify of the installed units",
                  inside(testbed, "systemd-analyze", "verify", "--man=no", f"{units}/zonepoint.service",
                         f"{units}/zonepoint.timer"))
    if verify.strip():
        raise StepFailed(f"{release}: systemd-analyze verify warns: {verify}")
    if os.path.lexists(os.path.join(testbed, "etc/systemd/system/timers.target.wants/zonepoint.timer")):
        raise StepFailed(f"{release}: installing the package enabled the timer")


def autopkgtest(release: str, work: str, deb: str, testbed: str, source: str) -> None:
    shutil.copytree(source, os.path.join(testbed, "src"), symlinks=True)
    shutil.copy(deb, os.path.join(testbed, "src.deb"))
    print(f"   autopkgtest of {release}: {installed(testbed, 'autopkgtest')}, the {release} root's", flush=True)
    out = step(f"{release}: autopkgtest (debian/tests, null backend inside the {release} root)",
               inside(testbed, "autopkgtest", "-U", "--no-built-binaries", "/src.deb", "/src", "--", "null",
                      env=("HOME=/root",), mounts=True),
               expect=r"^command1\s+PASS", log=os.path.join(work, f"autopkgtest-{release}.log"))
    print(f"autopkgtest {release}: {summary(out, r'^command1')}")


def declare(checks: Runner, release: str) -> None:
    """The checks of RELEASE; each names what it needs."""
    def named(what: str) -> str:
        return f"{release}: {what}"

    def add(what: str, function, *needs: str, fixture: bool = False) -> None:
        (checks.fixture if fixture else checks.check)(named(what), function, *needs, scope=release)

    add("package", lambda: package("amd64", release))
    add("fields", lambda deb: check_fields(deb, "amd64", release), named("package"))
    # The release's own lintian and piuparts judge its package, in a root of the release.
    add("tools", lambda: tools_root(release))
    add("judged files", lambda work, deb: judged_files(release, work, deb), "work", named("package"), fixture=True)
    add("lintian", lambda tools, folder: lintian_clean(inside_changes(folder), functools.partial(
        judged, release, tools, folder, "lintian")), named("tools"), named("judged files"))
    add("lintian --pedantic", lambda tools, folder: lintian_shown(release, tools, folder), named("tools"),
        named("judged files"))
    # piuparts unpacks the tarball with tar -z.
    add("minbase tarball", lambda work: release_root(
        f"{release}: a minimal {release} tarball (mmdebstrap --variant=minbase)", os.path.join(work, f"{release}.tgz"),
        release, sources(release), "--variant=minbase"), "work", fixture=True)
    add("piuparts", lambda work, deb, tarball, tools, folder: piuparts(release, work, deb, tarball, tools, folder),
        "work", named("package"), named("minbase tarball"), named("tools"), named("judged files"))
    # The testbed: a root of the release with autopkgtest in it, which runs the tests there
    # ("null": the machine it runs on is the testbed).
    add("testbed", lambda work, deb: release_root(
        f"{release}: a {release} root holding autopkgtest and the package", os.path.join(work, f"testbed-{release}"),
        release, sources(release), "--variant=apt", f"--hook-dir={AUTOMOUNT}",
        "--include=autopkgtest,ca-certificates,man-db,systemd", f"--include={deb}"),
        "work", named("package"), fixture=True)
    add("man page", lambda testbed: man_page(release, testbed), named("testbed"))
    add("units", lambda testbed: units(release, testbed), named("testbed"))
    add("autopkgtest", lambda work, deb, testbed, source: autopkgtest(release, work, deb, testbed, source),
        "work", named("package"), named("testbed"), "source tree")


def main() -> int:
    args = command_line("debian.py", "releases", RELEASES, "piuparts, chroot")
    ensure("piuparts", "lintian", "mmdebstrap", "util-linux", "git", "dpkg-dev")
    checks = Runner("Debian checks", args.stop_first)
    checks.fixture("work", lambda: scratch("debian"))
    checks.fixture("source tree", source_tree, "work")
    for release in args.releases:
        declare(checks, release)
    status = checks.run()
    if status == 0:
        print(f"Debian checks passed: {' '.join(args.releases)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
