#!/usr/bin/env python3
"""The same commit gives the same bytes: builds it again in a second clone, at another path, checked
out under umask 077, later and in another time zone, and checks that each package, the container
entry point beside it, the image index and its bill of materials come out bit-identical to this clone's,
and that no binary names a build folder. Where two builds differ, diffoscope shows how. Needs root.
    tests/package/reproducible.py [--reuse] [RELEASE/ARCH...]   (default: trixie/armhf)
--reuse compares with this clone's packages and image as they are (CI builds them from this
commit in its earlier steps); without it they are built here first."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import traceback

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from buildlib import host  # noqa: E402
from buildlib.containers import private_container_storage  # noqa: E402
from buildlib.releases import ARCHITECTURES, RELEASES  # noqa: E402

# The folders of the build roots (/src, /build); both clones' folders are looked for as well.
BUILD_FOLDER = rb"(^|[^.a-z])/(src|build)/"
# Where diffoscope's whole reports are kept; the first lines of each are shown.
REPORTS = os.path.join(ROOT, "build", "reproducible")
SHOWN_LINES = 120


class Mismatch(Exception):
    """Ends the check: its text says what is not reproducible, or what could not be run."""


def run(command: list, *, cwd: str = ROOT, quiet_stderr: bool = False, **kwargs) -> str:
    """Runs COMMAND and returns its standard output; a failure ends the check with its last words."""
    proc = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE if quiet_stderr else None, **kwargs)
    if proc.returncode != 0:
        said = proc.stderr.decode("utf-8", "replace").strip().splitlines()[-30:] if quiet_stderr else []
        raise Mismatch("\n".join([f"{' '.join(command)} (in {cwd}): exit status {proc.returncode}", *said]))
    return proc.stdout.decode("utf-8", "replace")


def last_line(text: str, what: str) -> str:
    lines = text.strip().splitlines()
    if not lines:
        raise Mismatch(f"{what} printed no path")
    return lines[-1]


def sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def show_difference(label: str, here: str, there: str) -> None:
    """diffoscope's account of how THERE differs from HERE: its first lines here, all of it in REPORTS."""
    host.ensure("diffoscope-minimal", "python3-debian", "binutils", "xz-utils")
    os.makedirs(REPORTS, exist_ok=True)
    report = os.path.join(REPORTS, f"{label}.diffoscope.txt")
    proc = subprocess.run(["diffoscope", "--no-progress", "--text", report, here, there],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode not in (0, 1) or not os.path.exists(report):
        print(f"diffoscope could not compare them (exit status {proc.returncode}): {proc.stderr.strip()}")
        return
    with open(report, errors="replace") as f:
        lines = f.read().splitlines()
    print(f"-- diffoscope {here} {there} (the whole report, {len(lines)} lines: {report})")
    print("\n".join(lines[:SHOWN_LINES]))
    if len(lines) > SHOWN_LINES:
        print(f"-- ({len(lines) - SHOWN_LINES} more lines in {report})")


def same(label: str, here: str, there: str) -> None:
    mine, theirs = sha256(here), sha256(there)
    print(f"{label}: {mine}  {theirs}", flush=True)
    if mine != theirs:
        show_difference(label, here, there)
        raise Mismatch(f"{label} differs between the two clones")


def printable_runs(data: bytes) -> list:
    """The runs of four or more printable characters in DATA, as strings -a finds them."""
    return [m.group().decode("ascii") for m in re.finditer(rb"[\x20-\x7e\t]{4,}", data)]


def build_folders(data: bytes, clones: tuple) -> list:
    """The strings of DATA that name a build folder or one of the CLONES' folders."""
    patterns = [BUILD_FOLDER] + [re.escape(c.encode()) for c in clones]
    if not any(re.search(p, data, re.M) for p in patterns):
        return []
    return [s for s in printable_runs(data) if any(re.search(p, s.encode(), re.M) for p in patterns)]


def no_build_path(path: str, clones: tuple) -> None:
    with open(path, "rb") as f:
        found = build_folders(f.read(), clones)
    if found:
        raise Mismatch(f"{path} names a build folder: {' '.join(found[:3])}")


def image_index_digest(archive: str) -> str:
    # scripts/image names the archive after the image's tag: build/image/zonepoint_TAG.oci.tar.
    tag = os.path.basename(archive)[len("zonepoint_"):-len(".oci.tar")]
    index = run(["skopeo", "inspect", "--raw", f"oci-archive:{archive}:zonepoint:{tag}"])
    return hashlib.sha256(index.encode()).hexdigest()


def targets_of(argv: list) -> tuple:
    """The command line as (reuse, [(release, arch)...]); ValueError on any other."""
    reuse = argv[:1] == ["--reuse"]
    words = argv[1:] if reuse else argv
    targets = []
    for word in words or ["trixie/armhf"]:
        release, _, arch = word.partition("/")
        if release not in RELEASES or arch not in ARCHITECTURES:
            raise ValueError(f"not a RELEASE/ARCH: {word}")
        targets.append((release, arch))
    return reuse, targets


def check(reuse: bool, targets: list, work: str) -> None:
    # Untracked files count: the packages take them in, and the version is then .dirty.
    if run(["git", "status", "--porcelain", "--untracked-files=normal"]).strip():
        raise Mismatch("uncommitted changes: the second clone would build another source")
    env = private_container_storage(os.path.join(work, "containers"), dict(os.environ))
    elsewhere = os.path.join(work, "elsewhere")
    commit = run(["git", "rev-parse", "HEAD"]).strip()

    def umask_077():
        os.umask(0o077)

    run(["git", "clone", "--quiet", ROOT, elsewhere], preexec_fn=umask_077)
    run(["git", "-C", elsewhere, "checkout", "--quiet", commit], preexec_fn=umask_077)
    again_env = dict(env, TZ="Pacific/Kiritimati")

    def again(command: list, **kwargs) -> str:
        return run(command, cwd=elsewhere, env=again_env, preexec_fn=umask_077, **kwargs)

    clones = (ROOT, work)
    for release, arch in targets:
        if not reuse:
            run(["scripts/package", arch, release], env=env)
        there = last_line(again(["scripts/package", arch, release]), "scripts/package in the second clone")
        here = os.path.join(ROOT, "build", "packages", os.path.basename(there))
        if not os.path.isfile(here):
            raise Mismatch(f"no {os.path.relpath(here, ROOT)} to compare with")
        same(os.path.basename(here), here, there)
        container_here, container_there = (p[:-len(".deb")] + ".container" for p in (here, there))
        same(os.path.basename(container_here), container_here, container_there)
        unpacked = os.path.join(work, "unpacked")
        run(["dpkg-deb", "-x", here, unpacked])
        no_build_path(os.path.join(unpacked, "usr/bin/zonepoint"), clones)
        no_build_path(container_here, clones)
        run(["rm", "-rf", unpacked])

    print("== the image", flush=True)
    if not reuse:
        run(["scripts/image"], env=env)
    folder = os.path.join(ROOT, "build", "image")
    archives = sorted(n for n in os.listdir(folder) if n.endswith(".oci.tar")) if os.path.isdir(folder) else []
    if not archives:
        raise Mismatch("no image archive to compare with")
    here = os.path.join(folder, archives[0])
    # Its progress is not shown, but its last words are when it fails.
    there = last_line(again(["scripts/image"], quiet_stderr=True), "scripts/image in the second clone")
    digest_here, digest_there = image_index_digest(here), image_index_digest(there)
    print(f"image index: sha256:{digest_here}  sha256:{digest_there}", flush=True)
    if digest_here != digest_there:
        show_difference("image", here, there)
        raise Mismatch("the image index differs between the two clones")
    # The image's bill of materials beside it: dated by the commit, named after the index.
    boms = [p[:-len(".oci.tar")] + ".spdx.json" for p in (here, there)]
    for bom in boms:
        if not os.path.isfile(bom):
            raise Mismatch(f"no {bom} beside the image")
    same(os.path.basename(boms[0]), *boms)
    print(f"reproducible: {' '.join(f'{r}/{a}' for r, a in targets)}, the image and its bill of materials",
          flush=True)


def main(argv: list) -> int:
    try:
        reuse, targets = targets_of(argv)
    except ValueError as e:
        print(f"{e}\nusage: tests/package/reproducible.py [--reuse] [RELEASE/ARCH...]", file=sys.stderr)
        return 2
    os.umask(0o022)
    return host.entry(compared, (reuse, targets))


def compared(wanted: tuple) -> int:
    """The check of WANTED, (reuse, targets), in a folder of its own; its exit status."""
    reuse, targets = wanted
    host.ensure("git", "skopeo")
    work = tempfile.mkdtemp(prefix="zonepoint-again.", dir="/var/tmp")
    try:
        check(reuse, targets, work)
    except Mismatch as e:
        print(f"FAIL: {e}", file=sys.stderr, flush=True)
        return 1
    except host.Failed:
        raise  # said by the entry point, host.entry
    except Exception:
        traceback.print_exc()
        print("FAIL: the check itself broke (above)", file=sys.stderr, flush=True)
        return 1
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
