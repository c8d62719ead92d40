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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


class StepFailed(Exception):
    pass


def step(title: str, command: list, *, expect: str = None, log: str = None, timeout: float = 1800,
         **kwargs) -> str:
    """Runs one step; its output goes to LOG (or is kept) and is shown when the step fails.
    EXPECT, a pattern, must be found in the output."""
    print(f"== {title}", flush=True)
    print("   $ " + " ".join(command), flush=True)
    started = time.monotonic()
    try:
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        raise StepFailed(f"{title}: no end after {timeout:.0f} s") from e
    output = proc.stdout.decode("utf-8", "replace")
    if log:
        with open(log, "w") as f:
            f.write(output)
    seconds = time.monotonic() - started
    if proc.returncode != 0 or (expect and not re.search(expect, output, re.M)):
        tail = "\n".join(output.splitlines()[-40:])
        why = f"exit status {proc.returncode}" if proc.returncode else f"no line matching {expect!r}"
        raise StepFailed(f"{title}: {why} ({seconds:.0f} s); the end of its output:\n{tail}")
    print(f"   ({seconds:.0f} s)", flush=True)
    return output


def mirror() -> str:
    """The Debian mirror of this machine's own apt sources, as the package scripts use it."""
    return subprocess.run(["bash", "-c", "source scripts/lib.sh && debian_mirror"], cwd=ROOT,
                          stdout=subprocess.PIPE, check=True, text=True).stdout.strip()


def sources(release: str) -> list:
    """The apt source lines of RELEASE, its -updates and -security suites included, as the
    package scripts give them to mmdebstrap."""
    out = subprocess.run(["bash", "-c", 'source scripts/lib.sh && release_sources "$1" && '
                          'printf "%s\\n" "${SOURCES[@]}"', "sources", release], cwd=ROOT,
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def ensure(*packages: str) -> None:
    subprocess.run(["bash", "-c", 'source scripts/lib.sh && ensure_packages "$@"', "ensure", *packages],
                   cwd=ROOT, check=True)


def summary(output: str, pattern: str) -> str:
    lines = [line for line in output.splitlines() if re.search(pattern, line)]
    return lines[-1] if lines else "(no summary line)"


# What each release calls the libraries the program links.
CURL = {"bookworm": "libcurl4", "trixie": "libcurl4t64"}
SSL = {"bookworm": "libssl3", "trixie": "libssl3t64"}
NUMBER = {"bookworm": 12, "trixie": 13}


def cmake_value(pattern: str) -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(pattern, f.read(), re.M).group(1)


def check_fields(deb: str, arch: str, release: str) -> None:
    """The control fields of DEB, built for ARCH and RELEASE."""
    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "--field", deb, name], stdout=subprocess.PIPE, check=True,
                              text=True).stdout.strip()
    where = f"{arch}/{release}"
    version = field("Version")
    wanted = cmake_value(r"^project\(zonepoint VERSION ([0-9.]+)") + f"-1~deb{NUMBER[release]}"
    print(f"   Version: {version}\n   Architecture: {field('Architecture')}\n   Depends: {field('Depends')}")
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


def check_release(release: str, work: str, source: str) -> list:
    deb = step(f"{release}: the package (scripts/package amd64 {release})",
               ["scripts/package", "amd64", release], cwd=ROOT).strip().splitlines()[-1]
    print(f"== {release}: fields")
    check_fields(deb, "amd64", release)
    out = step(f"{release}: lintian on the source and the binary package",
               ["lintian", "--tag-display-limit", "0", deb.replace(".deb", ".changes")])
    tags = [line for line in out.splitlines() if re.match(r"[EW]: ", line)]
    if tags:
        raise StepFailed("lintian reports errors or warnings:\n" + "\n".join(tags))
    pedantic = step(f"{release}: lintian --pedantic (shown, not judged)",
                    ["lintian", "--pedantic", "-I", "--tag-display-limit", "0", deb.replace(".deb", ".changes")])
    results = [f"lintian {release}: {len(tags)} errors or warnings; pedantic and info: "
               + ("; ".join(line for line in pedantic.splitlines() if re.match(r"[IP]: ", line)) or "none")]
    tarball = os.path.join(work, f"{release}.tgz")  # piuparts unpacks it with tar -z
    step(f"{release}: a minimal {release} tarball (mmdebstrap --variant=minbase)",
         ["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--quiet", "--variant=minbase", release, tarball, *sources(release)])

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
         ["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--quiet", "--variant=apt",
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


def main() -> int:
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
    except StepFailed as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("\n".join(results))
    print(f"Debian checks passed: {' '.join(args.releases)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
