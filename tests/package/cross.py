#!/usr/bin/env python3
"""The arm64 and armhf packages of each release, proven on their own release and architecture
without binfmt_misc (needs root):

  tests/package/cross.py [RELEASE/ARCH...]    (default: bookworm and trixie, arm64 and armhf)

Each package is built in a root of its release (scripts/package, a cross build); its fields are
checked, and the release's own lintian judges it in a root of the release. apt's resolver, run on
that architecture's package lists (mmdebstrap --variant=extract with the package), installs it
with its dependencies, whose files are extracted into a root of their own (no maintainer script
runs, so no emulator is needed). Then the whole end-to-end suite runs against the installed
program under qemu-user with that root's loader and libraries. Last, apt must refuse the bookworm
armhf package on trixie armhf, whose libraries were renamed with the 64-bit time_t ABI. The
targets run side by side; each one's output is shown whole once it has ended, with its table of
checks; a failed check is said with FAIL:, the checks that need it are skipped and the others
still run.
"""

import argparse
import contextlib
import os
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor

from checks import (AUTOMOUNT, PRIVATE_MOUNTS, ROOT, Runner, StepFailed, command_line, note, product, remove_tree,
                    run, scratch)
from judges import judged_files, lintian, tools
from steps import cmake_value, ensure, fields, package, sources
from buildlib.releases import ARCHITECTURES, CURL, QEMU, RELEASES, SSL

TARGETS = [f"{release}/{arch}" for release in RELEASES for arch in ARCHITECTURES if arch in QEMU]
# Bounds that only stop a run that hangs. Under qemu-user the end-to-end suite takes 5 to 15 minutes
# with a core to itself (trixie's arm64 build the longest, its large answers most of that) and
# several times that when the four targets and the package checks share two cores.
SUITE_BOUND = 3600
TARGET_BOUND = SUITE_BOUND + 1800  # the package build and the other checks as well


def extract_root(release: str, arch: str, deb: str, root: str, verbose: bool = False):
    """A root of RELEASE for ARCH holding DEB and what apt chose to install with it."""
    proc = run([*PRIVATE_MOUNTS, "mmdebstrap", "--verbose" if verbose else "--quiet", "--variant=extract",
                f"--architectures={arch}", "--skip=cleanup/apt/cache", "--skip=cleanup/tmp",
                f"--hook-dir={AUTOMOUNT}", f"--include={deb}", release, root, *sources(release)], check=False)
    if proc.returncode == 0:
        # The merged /usr of an installed system (bookworm's packages still ship /lib), so that
        # the loader finds every library in the root and no path falls through to this machine's.
        for name in ("bin", "sbin", "lib"):
            top = os.path.join(root, name)
            if os.path.isdir(top) and not os.path.islink(top):
                run(["cp", "-a", f"{top}/.", os.path.join(root, "usr", name) + "/"])
                shutil.rmtree(top)
            if not os.path.lexists(top):
                os.symlink(f"usr/{name}", top)
    return proc


@contextlib.contextmanager
def installed_root(release: str, arch: str, package: str, work: str):
    """apt installs PACKAGE with its dependencies (ARCH's package lists of RELEASE) in a root of its own."""
    target = f"{release}/{arch}"
    note(f"{target}: apt installs it with its dependencies ({arch} package lists)")
    root = os.path.join(work, "root")
    try:
        made = extract_root(release, arch, package, root)
        if made.returncode != 0:
            raise StepFailed(f"{target}: mmdebstrap could not make the root:\n{made.stdout}")
        yield root
    finally:
        remove_tree(root)


def what_apt_chose(release: str, arch: str, installed_root: str) -> None:
    target, root = f"{release}/{arch}", installed_root
    names = sorted(name.split("_")[0] for name in os.listdir(os.path.join(root, "var/cache/apt/archives"))
                   if name.endswith(".deb"))
    print("   apt chose, beside the package: " + " ".join(names))
    for needed in (CURL[release], SSL[release], "ca-certificates"):
        if needed not in names:
            raise StepFailed(f"{target}: apt did not install {needed}")
    if not os.access(os.path.join(root, "usr/bin/zonepoint"), os.X_OK):
        raise StepFailed(f"{target}: no /usr/bin/zonepoint")


def libraries_from_the_root(release: str, arch: str, installed_root: str) -> None:
    """Every library qemu-user maps for the program, as the end-to-end suite runs it, comes from the root."""
    target, root, qemu = f"{release}/{arch}", installed_root, QEMU[arch]
    note(f"{target}: the libraries {qemu} maps for the program")
    listed = run([qemu, "-L", root, os.path.join(root, "usr/bin/zonepoint")], check=False,
                 env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")).stdout
    paths = re.findall(r"=> (/\S*) \(0x", listed)
    for path in paths:
        # qemu-user looks for a path in ROOT first and only then on this machine.
        if not path.startswith(root + "/") and not os.path.exists(root + path):
            raise StepFailed(f"{path} is not in the root: this machine's would be used")
    if len(paths) < 3:
        raise StepFailed(f"no libraries listed: {listed}")
    print(f"   all {len(paths)} libraries from the root")


def end_to_end_suite(release: str, arch: str, installed_root: str) -> None:
    target, root, qemu = f"{release}/{arch}", installed_root, QEMU[arch]
    note(f"{target}: the end-to-end suite under {qemu}, with the root's libraries")
    suite = run(["python3", "tests/e2e/run_tests.py", "--binary", os.path.join(root, "usr/bin/zonepoint")],
                cwd=ROOT, env=dict(os.environ, ZONEPOINT_WRAPPER=f"{qemu} -L {root}"), check=False,
                timeout=SUITE_BOUND)
    print("   " + "\n   ".join(suite.stdout.splitlines()[-3:]))
    if suite.returncode != 0:
        print(suite.stdout)
        raise StepFailed(f"{target}: the end-to-end suite failed ({qemu}, the root's libraries)")


def prove(target: str, stop_first: bool) -> int:
    """The checks of one target, run in a process of its own beside the others."""
    release, arch = target.split("/")
    checks = Runner(f"{target} checks", stop_first)
    checks.fixture(work)
    each = checks.matrix(product(release=[release], arch=[arch]), "{release}/{arch}")
    for check in (package, fields, tools):
        each.check(check)
    # The release's own lintian judges the package, in a root of the release.
    each.fixture(judged_files)
    each.check(lintian)
    each.fixture(installed_root)
    each.check(what_apt_chose, name="what apt chose")
    each.check(libraries_from_the_root, after=[what_apt_chose])
    each.check(end_to_end_suite, name="end-to-end suite", after=[what_apt_chose])
    status = checks.run()
    if status == 0:
        print(f"{target}: checks passed")
    return status


def work():
    return scratch("cross")


def refuse_old_abi(work: str) -> None:
    """apt refuses the bookworm armhf package on trixie armhf; shows its words."""
    old = package("armhf", "bookworm")
    note("apt refuses the bookworm armhf package on trixie armhf")
    made = extract_root("trixie", "armhf", old, os.path.join(work, "refused"), verbose=True)
    if made.returncode == 0:
        raise StepFailed(f"apt installed {os.path.basename(old)} on trixie armhf")
    words = re.search(r"^[^\n]*unmet dependencies.*?^\s*E: Unable[^\n]*", made.stdout, re.M | re.S)
    refusal = words.group(0) if words else ""
    print("   " + "\n   ".join(refusal.splitlines()))
    minimum = cmake_value(r"^set\(ZONEPOINT_CURL_MINIMUM ([0-9.]+)\)")
    if f"zonepoint : Depends: {CURL['bookworm']} (>= {minimum}) but it is not installable" not in refusal:
        raise StepFailed(f"apt did not refuse it for its libcurl: {made.stdout}")


class Targets:
    """Every target's checks, begun side by side in processes of their own; each one's output
    is taken whole when it has ended."""

    def __init__(self, targets: list, stop_first: bool):
        self.pool = ThreadPoolExecutor(max_workers=os.cpu_count())
        command = [sys.executable, os.path.abspath(__file__), *(["--stop-first"] if stop_first else []), "--one"]
        self.running = {target: self.pool.submit(run, [*command, target], check=False, timeout=TARGET_BOUND)
                        for target in targets}

    def __enter__(self) -> "Targets":
        return self

    def __exit__(self, *exc) -> None:
        self.pool.shutdown()

    def ended(self, target: str) -> None:
        proc = self.running[target].result()
        print(proc.stdout, end="", flush=True)
        if proc.returncode != 0:
            raise StepFailed(f"{target}: its checks failed (its table is above)")


def main() -> int:
    def more(parser) -> None:
        parser.add_argument("--one", help=argparse.SUPPRESS)  # a single target, run by the others' parent

    args = command_line("cross.py", "targets", TARGETS, "mmdebstrap", more)
    if args.one:
        return prove(args.one, args.stop_first)
    ensure("mmdebstrap", "qemu-user-static", "openssl", "python3-h2", "util-linux")
    checks = Runner("cross checks", args.stop_first)

    @checks.fixture
    def targets():
        return Targets(args.targets, args.stop_first)

    @checks.check(name="{target}", target=args.targets)
    def ended(targets, target):
        targets.ended(target)

    if "trixie/armhf" in args.targets:
        checks.fixture(work)
        checks.check(refuse_old_abi, name="apt refuses the bookworm armhf package on trixie armhf")
    status = checks.run()
    if status == 0:
        print("cross packages checked: " + " ".join(args.targets))
    return status


if __name__ == "__main__":
    sys.exit(main())
