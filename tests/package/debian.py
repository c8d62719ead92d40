#!/usr/bin/env python3
"""The amd64 package of each release, checked with Debian's own tools.

  tests/package/debian.py [RELEASE...]      (default: bookworm trixie; needs root)

For each RELEASE: the package is built (scripts/package amd64 RELEASE); its fields are that
release's (version, Depends with libcurl once and at least the version the program needs), and
lintian finds nothing on the source and the binary; a minimal tarball of the release is made with
mmdebstrap from this machine's own archives (the release, its -updates and -security suites), and
  - piuparts installs the package in it, removes and purges it, and finds nothing left behind;
  - autopkgtest runs debian/tests (the end-to-end suite against the installed /usr/bin/zonepoint,
    the mock world included) on a testbed of that release: its "null" backend, run inside a root
    of the release, which then is the testbed (the unshare backend would need subordinate id
    ranges for root in /etc/subuid, a change to this machine that a check should not make).
  - in that root the man page renders without a warning, and systemd-analyze verifies the
    installed units, which installing has not enabled.
Each step prints what it runs; the first that fails ends the run with the step and why.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from steps import (PRIVATE_MOUNTS, ROOT, StepFailed, check_fields, ensure, lintian_clean, mirror,  # noqa: E402
                   package, run_check, sources, step, summary)


def check_release(release: str, work: str, source: str) -> list:
    deb = package("amd64", release)
    check_fields(deb, "amd64", release)
    lintian_clean(deb.replace(".deb", ".changes"))
    pedantic = step(f"{release}: lintian --pedantic (shown, not judged)",
                    ["lintian", "--pedantic", "-I", "--tag-display-limit", "0", deb.replace(".deb", ".changes")])
    results = [f"lintian {release}: no errors or warnings; pedantic and info: "
               + ("; ".join(line for line in pedantic.splitlines() if re.match(r"[IP]: ", line)) or "none")]
    tarball = os.path.join(work, f"{release}.tgz")  # piuparts unpacks it with tar -z
    step(f"{release}: a minimal {release} tarball (mmdebstrap --variant=minbase)",
         [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=minbase", release, tarball, *sources(release)])

    ignore = []
    if release == "trixie":
        # bookworm's piuparts finds debconf's cache, left by ca-certificates' scripts, on trixie.
        ignore = ["--ignore=/var/cache/debconf/tmp.ci/"]
    # piuparts takes the release's own mirror; its -updates and -security suites come as
    # extra sources, as the tarball has them.
    extra = [f"--extra-repo={line}" for line in sources(release)[1:]]
    out = step(f"{release}: piuparts (install, remove, purge, nothing left behind)",
               ["piuparts", "--basetgz", tarball, "--mirror", f"{mirror()} main", "-d", release,
                *extra, *ignore, deb], expect=r"INFO: PASS: All tests\.", log=os.path.join(work, f"piuparts-{release}.log"))
    results.append(f"piuparts {release}: {summary(out, r'INFO: (PASS|FAIL)')}")

    # The testbed: a root of the release with autopkgtest in it, which runs the tests there
    # ("null": the machine it runs on is the testbed).
    testbed = os.path.join(work, f"testbed-{release}")
    step(f"{release}: a {release} root holding autopkgtest and the package",
         [*PRIVATE_MOUNTS, "mmdebstrap", "--quiet", "--variant=apt",
          "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
          "--include=autopkgtest,ca-certificates,man-db,systemd", f"--include={deb}", release, testbed,
          *sources(release)])
    chroot = ["chroot", testbed, "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"]
    page = step(f"{release}: the man page", chroot + ["sh", "-c", "MANWIDTH=80 man --warnings -l "
                "/usr/share/man/man1/zonepoint.1.gz 2>/tmp/man-warnings; cat /tmp/man-warnings >&2"])
    with open(os.path.join(testbed, "tmp/man-warnings")) as f:
        if f.read().strip():
            raise StepFailed(f"{release}: man warns: {page[-400:]}")
    if "EXIT STATUS" not in page:
        raise StepFailed(f"{release}: the man page has no EXIT STATUS section")
    units = "/usr/lib/systemd/system"
    verify = step(f"{release}: systemd-analyze verify of the installed units",
                  chroot + ["systemd-analyze", "verify", "--man=no", f"{units}/zonepoint.service",
                            f"{units}/zonepoint.timer"])
    if verify.strip():
        raise StepFailed(f"{release}: systemd-analyze verify warns: {verify}")
    if os.path.lexists(os.path.join(testbed, "etc/systemd/system/timers.target.wants/zonepoint.timer")):
        raise StepFailed(f"{release}: installing the package enabled the timer")
    shutil.copytree(source, os.path.join(testbed, "src"), symlinks=True)
    shutil.copy(deb, os.path.join(testbed, "src.deb"))
    out = step(f"{release}: autopkgtest (debian/tests, null backend inside the {release} root)",
               ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                "sh", "-ec", f'mount -t proc proc "{testbed}/proc"; mount --rbind /dev "{testbed}/dev"; '
                f'exec chroot "{testbed}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root '
                'LC_ALL=C.UTF-8 autopkgtest -U --no-built-binaries /src.deb /src -- null'],
               expect=r"^command1\s+PASS", log=os.path.join(work, f"autopkgtest-{release}.log"))
    results.append(f"autopkgtest {release}: {summary(out, r'^command1')}")
    shutil.rmtree(testbed, ignore_errors=True)
    return results


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("releases", nargs="*", default=["bookworm", "trixie"])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("debian.py needs root (piuparts, chroot)")
    ensure("piuparts", "lintian", "mmdebstrap", "util-linux", "git", "dpkg-dev")
    work = tempfile.mkdtemp(prefix="zonepoint-debian-", dir="/var/tmp")
    results = []
    try:
        # The source tree as git knows it, for autopkgtest's tests.
        source = os.path.join(work, "source")
        os.mkdir(source)
        files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               cwd=ROOT, stdout=subprocess.PIPE, check=True).stdout
        subprocess.run(f"tar -C {ROOT} --null -T - -cf - | tar -C {source} -xf -", shell=True,
                       input=files, check=True)
        for release in args.releases:
            results += check_release(release, work, source)
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("\n".join(results))
    print(f"Debian checks passed: {' '.join(args.releases)}")


if __name__ == "__main__":
    sys.exit(run_check(main))
