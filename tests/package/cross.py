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
import functools
import os
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import (AUTOMOUNT, PRIVATE_MOUNTS, ROOT, Runner, StepFailed, command_line, note, remove_tree,  # noqa: E402
                    run, scratch)
from judges import inside_changes, judged, judged_files, tools_root  # noqa: E402
from steps import check_fields, cmake_value, ensure, lintian_clean, package, sources  # noqa: E402
from buildlib.releases import ARCHITECTURES, CURL, QEMU, RELEASES, SSL  # noqa: E402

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
def installed_root(target: str, deb: str, work: str):
    """apt installs DEB with its dependencies (TARGET's package lists) in a root of its own."""
    release, arch = target.split("/")
    note(f"{target}: apt installs it with its dependencies ({arch} package lists)")
    root = os.path.join(work, "root")
    try:
        made = extract_root(release, arch, deb, root)
        if made.returncode != 0:
            raise StepFailed(f"{target}: mmdebstrap could not make the root:\n{made.stdout}")
        yield root
    finally:
        remove_tree(root)


def chosen(target: str, root: str) -> None:
    release = target.split("/")[0]
    names = sorted(name.split("_")[0] for name in os.listdir(os.path.join(root, "var/cache/apt/archives"))
                   if name.endswith(".deb"))
    print("   apt chose, beside the package: " + " ".join(names))
    for needed in (CURL[release], SSL[release], "ca-certificates"):
        if needed not in names:
            raise StepFailed(f"{target}: apt did not install {needed}")
    if not os.access(os.path.join(root, "usr/bin/zonepoint"), os.X_OK):
        raise StepFailed(f"{target}: no /usr/bin/zonepoint")


def libraries_from_root(target: str, root: str) -> None:
    """Every library qemu-user maps for the program, as the end-to-end suite runs it, comes from ROOT."""
    qemu = QEMU[target.split("/")[1]]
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


def end_to_end(target: str, root: str) -> None:
    qemu = QEMU[target.split("/")[1]]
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
    checks.fixture("work", lambda: scratch("cross"))
    checks.check(f"{target}: package", lambda: package(arch, release))
    checks.check(f"{target}: fields", lambda deb: check_fields(deb, arch, release), f"{target}: package")
    # The release's own lintian judges the package, in a root of the release.
    checks.check(f"{target}: tools", lambda: tools_root(release))
    checks.fixture(f"{target}: judged files", lambda work, deb: judged_files(release, work, deb), "work",
                   f"{target}: package")
    checks.check(f"{target}: lintian", lambda tools, folder: lintian_clean(inside_changes(folder), functools.partial(
        judged, release, tools, folder, "lintian")), f"{target}: tools", f"{target}: judged files")
    checks.fixture(f"{target}: installed root", lambda deb, work: installed_root(target, deb, work),
                   f"{target}: package", "work")
    checks.check(f"{target}: what apt chose", lambda root: chosen(target, root), f"{target}: installed root")
    checks.check(f"{target}: libraries from the root", lambda root: libraries_from_root(target, root),
                 f"{target}: installed root", after=[f"{target}: what apt chose"])
    checks.check(f"{target}: end-to-end suite", lambda root: end_to_end(target, root), f"{target}: installed root",
                 after=[f"{target}: what apt chose"])
    status = checks.run()
    if status == 0:
        print(f"{target}: checks passed")
    return status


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
    checks.fixture("targets", lambda: Targets(args.targets, args.stop_first))
    for target in args.targets:
        checks.check(target, lambda targets, target=target: targets.ended(target), "targets")
    if "trixie/armhf" in args.targets:
        checks.fixture("work", lambda: scratch("cross"))
        checks.check("apt refuses the bookworm armhf package on trixie armhf", refuse_old_abi, "work")
    status = checks.run()
    if status == 0:
        print("cross packages checked: " + " ".join(args.targets))
    return status


if __name__ == "__main__":
    sys.exit(main())
