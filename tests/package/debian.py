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
import os
import re
import shutil
import sys

from checks import AUTOMOUNT, ROOT, Runner, StepFailed, command_line, inside, product, release_root, run, scratch, step
from judges import inside_changes, installed, judged, judged_files, lintian, tools
from steps import ensure, fields, mirror, package, sources, summary
from buildlib.releases import RELEASES


def work():
    return scratch("debian")


@contextlib.contextmanager
def source_tree(work: str):
    """The source tree as git knows it, for autopkgtest's tests."""
    source = os.path.join(work, "source")
    os.mkdir(source)
    files = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                apart=True).stdout
    run(["sh", "-ec", f'tar -C "{ROOT}" --null -T - -cf - | tar -C "{source}" -xf -'], input=files)
    yield source


def lintian_pedantic(release: str, tools: str, judged_files: str) -> None:
    pedantic = judged(release, tools, judged_files, "lintian", "lintian --pedantic (shown, not judged)",
                      ["lintian", "--pedantic", "-I", "--tag-display-limit", "0", inside_changes(judged_files)])
    print(f"lintian {release}: no errors or warnings; pedantic and info: "
          + ("; ".join(line for line in pedantic.splitlines() if re.match(r"[IP]: ", line)) or "none"))


def minbase_tarball(release: str, work: str):
    """A minimal tarball of RELEASE, which piuparts unpacks with tar -z."""
    return release_root(f"{release}: a minimal {release} tarball (mmdebstrap --variant=minbase)",
                        os.path.join(work, f"{release}.tgz"), release, sources(release), "--variant=minbase")


def piuparts(release: str, work: str, package: str, minbase_tarball: str, tools: str, judged_files: str) -> None:
    # The tarball goes beside the package (one file system: a link), where piuparts unpacks it.
    os.link(minbase_tarball, os.path.join(judged_files, "base.tgz"))
    # piuparts takes the release's own mirror; its -updates and -security suites come as
    # extra sources, as the tarball has them.
    extra = [f"--extra-repo={line}" for line in sources(release)[1:]]
    out = judged(release, tools, judged_files, "piuparts", "piuparts (install, remove, purge, nothing left behind)",
                 ["piuparts", "--basetgz", "/judged/base.tgz", "--mirror", f"{mirror()} main", "-d", release,
                  *extra, f"/judged/{os.path.basename(package)}"], expect=r"INFO: PASS: All tests\.",
                 log=os.path.join(work, f"piuparts-{release}.log"))
    print(f"piuparts {release}: {summary(out, r'INFO: (PASS|FAIL)')}")


def testbed(release: str, work: str, package: str):
    """A root of the release with autopkgtest and the package in it, where autopkgtest runs the tests
    ("null": the machine it runs on is the testbed)."""
    return release_root(f"{release}: a {release} root holding autopkgtest and the package",
                        os.path.join(work, f"testbed-{release}"), release, sources(release), "--variant=apt",
                        f"--hook-dir={AUTOMOUNT}", "--include=autopkgtest,ca-certificates,man-db,systemd",
                        f"--include={package}")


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
                         f"{units}/zonepoint.timer", f"{units}/zonepoint-address@.service",
                         f"{units}/zonepoint-address6@.service"))
    if verify.strip():
        raise StepFailed(f"{release}: systemd-analyze verify warns: {verify}")
    if os.path.lexists(os.path.join(testbed, "etc/systemd/system/timers.target.wants/zonepoint.timer")):
        raise StepFailed(f"{release}: installing the package enabled the timer")


def autopkgtest(release: str, work: str, package: str, testbed: str, source_tree: str) -> None:
    shutil.copytree(source_tree, os.path.join(testbed, "src"), symlinks=True)
    shutil.copy(package, os.path.join(testbed, "src.deb"))
    print(f"   autopkgtest of {release}: {installed(testbed, 'autopkgtest')}, the {release} root's", flush=True)
    out = step(f"{release}: autopkgtest (debian/tests, null backend inside the {release} root)",
               inside(testbed, "autopkgtest", "-U", "--no-built-binaries", "/src.deb", "/src", "--", "null",
                      env=("HOME=/root",), mounts=True),
               expect=r"^command1\s+PASS", log=os.path.join(work, f"autopkgtest-{release}.log"))
    print(f"autopkgtest {release}: {summary(out, r'^command1')}")


def main() -> int:
    args = command_line("debian.py", "releases", RELEASES, "piuparts, chroot")
    ensure("piuparts", "lintian", "mmdebstrap", "util-linux", "git", "dpkg-dev")
    checks = Runner("Debian checks", args.stop_first)
    checks.fixture(work)
    checks.fixture(source_tree)
    # Each release's checks, in the order they run; the release's own lintian and piuparts judge its
    # package, in a root of the release.
    each = checks.matrix(product(release=args.releases, arch=["amd64"]), "{release}")
    for check in (package, fields, tools):
        each.check(check)
    each.fixture(judged_files)
    each.check(lintian)
    each.check(lintian_pedantic, name="lintian --pedantic")
    each.fixture(minbase_tarball)
    each.check(piuparts)
    each.fixture(testbed)
    for check in (man_page, units, autopkgtest):
        each.check(check)
    status = checks.run()
    if status == 0:
        print(f"Debian checks passed: {' '.join(args.releases)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
