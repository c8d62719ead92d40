#!/usr/bin/env python3
"""The arm64 and armhf packages of each release, proven on their own release and architecture
without binfmt_misc (needs root):

  tests/package/cross.py [RELEASE/ARCH...]    (default: bookworm and trixie, arm64 and armhf)

Each package is built in a root of its release (scripts/package, a cross build); its fields and
lintian are checked. apt's resolver, run on that architecture's package lists (mmdebstrap
--variant=extract with the package), installs it with its dependencies, whose files are
extracted into a root of their own (no maintainer script runs, so no emulator is needed). Then
the whole end-to-end suite runs against the installed program under qemu-user with that root's
loader and libraries. Last, apt must refuse the bookworm armhf package on trixie armhf, whose
libraries were renamed with the 64-bit time_t ABI. The targets run side by side; each one's
output is shown whole once it has ended.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from steps import (CURL, PRIVATE_MOUNTS, QEMU, ROOT, SSL, StepFailed, check_fields, cmake_value,  # noqa: E402
                   ensure, lintian_clean, note, package, run_check, sources)

AUTOMOUNT = "/usr/share/mmdebstrap/hooks/file-mirror-automount"
TARGETS = ["bookworm/arm64", "bookworm/armhf", "trixie/arm64", "trixie/armhf"]


def extract_root(release: str, arch: str, deb: str, root: str, verbose: bool = False) -> subprocess.CompletedProcess:
    """A root of RELEASE for ARCH holding DEB and what apt chose to install with it."""
    proc = subprocess.run(
        [*PRIVATE_MOUNTS, "mmdebstrap", "--verbose" if verbose else "--quiet", "--variant=extract",
         f"--architectures={arch}", "--skip=cleanup/apt/cache", "--skip=cleanup/tmp",
         f"--hook-dir={AUTOMOUNT}", f"--include={deb}", release, root, *sources(release)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode == 0:
        # The merged /usr of an installed system (bookworm's packages still ship /lib), so that
        # the loader finds every library in the root and no path falls through to this machine's.
        for name in ("bin", "sbin", "lib"):
            top = os.path.join(root, name)
            if os.path.isdir(top) and not os.path.islink(top):
                subprocess.run(["cp", "-a", f"{top}/.", os.path.join(root, "usr", name) + "/"], check=True)
                shutil.rmtree(top)
            if not os.path.lexists(top):
                os.symlink(f"usr/{name}", top)
    return proc


def libraries_from_root(root: str, binary: str, qemu: str) -> None:
    """Every library qemu-user maps for BINARY, as the end-to-end suite runs it, comes from ROOT."""
    listed = subprocess.run([qemu, "-L", root, binary], env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    paths = re.findall(r"=> (/\S*) \(0x", listed)
    for path in paths:
        # qemu-user looks for a path in ROOT first and only then on this machine.
        if not path.startswith(root + "/") and not os.path.exists(root + path):
            raise StepFailed(f"{path} is not in the root: this machine's would be used")
    if len(paths) < 3:
        raise StepFailed(f"no libraries listed: {listed}")
    print(f"   all {len(paths)} libraries from the root")


def prove(target: str, work: str) -> None:
    release, arch = target.split("/")
    deb = package(arch, release)
    check_fields(deb, arch, release)
    lintian_clean(deb.replace(".deb", ".changes"))

    note(f"{target}: apt installs it with its dependencies ({arch} package lists)")
    root = os.path.join(work, "root")
    made = extract_root(release, arch, deb, root)
    if made.returncode != 0:
        raise StepFailed(f"{target}: mmdebstrap could not make the root:\n{made.stdout}")
    chosen = sorted(name.split("_")[0] for name in os.listdir(os.path.join(root, "var/cache/apt/archives"))
                    if name.endswith(".deb"))
    print("   apt chose, beside the package: " + " ".join(chosen))
    for needed in (CURL[release], SSL[release], "ca-certificates"):
        if needed not in chosen:
            raise StepFailed(f"{target}: apt did not install {needed}")
    binary = os.path.join(root, "usr/bin/zonepoint")
    if not os.access(binary, os.X_OK):
        raise StepFailed(f"{target}: no /usr/bin/zonepoint")

    note(f"{target}: the end-to-end suite under {QEMU[arch]}, with the root's libraries")
    libraries_from_root(root, binary, QEMU[arch])
    suite = subprocess.run(["python3", "tests/e2e/run_tests.py", "--binary", binary], cwd=ROOT,
                           env=dict(os.environ, ZONEPOINT_WRAPPER=f"{QEMU[arch]} -L {root}"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("   " + "\n   ".join(suite.stdout.splitlines()[-3:]))
    if suite.returncode != 0:
        print(suite.stdout)
        raise StepFailed(f"{target}: the end-to-end suite failed ({QEMU[arch]}, the root's libraries)")
    print(f"{target}: checks passed")


def refuse_old_abi(work: str) -> str:
    """apt refuses the bookworm armhf package on trixie armhf; returns its words."""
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
    return refusal


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("targets", nargs="*", default=TARGETS)
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a single target, run by the others' parent
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("cross.py needs root (mmdebstrap)")
    if args.one:
        work = tempfile.mkdtemp(prefix="zonepoint-cross-", dir="/var/tmp")
        try:
            prove(args.one, work)
        finally:
            subprocess.run(["rm", "-rf", "--one-file-system", work])
        return
    ensure("lintian", "mmdebstrap", "qemu-user-static", "openssl", "python3-h2", "util-linux")

    def run(target: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, os.path.abspath(__file__), "--one", target], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = list(pool.map(run, args.targets))
    failed = []
    for target, proc in zip(args.targets, results):
        print(proc.stdout, end="", flush=True)
        if proc.returncode != 0:
            failed.append(target)
    if failed:
        raise StepFailed("failed: " + " ".join(failed))
    if "trixie/armhf" in args.targets:
        work = tempfile.mkdtemp(prefix="zonepoint-cross-", dir="/var/tmp")
        try:
            refuse_old_abi(work)
        finally:
            subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("cross packages checked: " + " ".join(args.targets))


if __name__ == "__main__":
    sys.exit(run_check(main))
