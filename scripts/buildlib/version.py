"""The version zonepoint is built as, from CMakeLists.txt's project version and git.

- A commit tagged vVERSION, VERSION being the project version of that commit, is VERSION.
- Any other commit is LAST+N.gHASH: LAST the version of the nearest tag v[0-9]* before it, N the commits
  since that tag, HASH the commit's (12 hex digits). Without any such tag, LAST is the project version
  and N counts every commit up to this one, the first included. N grows along a branch and Debian
  compares it as a number, so each commit's packages are newer than the last one's, and newer than the
  tag's; the next tag (a higher project version) is newer still.
- A tree with changes not yet committed (untracked files included, which the packages take in) is
  LAST+N.gHASH.dirty, N possibly 0: newer than its commit, older than the next one.
- Outside a git checkout (a source tarball) it is the project version. A shallow clone counts only the
  commits it holds, with a warning.

The same commit gives the same version in every clone that has the same tags.
    python3 -m buildlib.version        (prints it)"""

import os
import re
import subprocess
import sys

from . import host

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def project_version(root: str = ROOT) -> str:
    """The VERSION of CMakeLists.txt's project(zonepoint VERSION ...)."""
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(zonepoint VERSION ([0-9.]+)", f.read(), re.M)
    if not m:
        raise host.Failed("no project(zonepoint VERSION ...) in CMakeLists.txt")
    return m.group(1)


def _git(root: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["git", "-C", root, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def from_git(project: str, described: str, count: str, head: str, dirty: bool) -> str:
    """The version from what git says: DESCRIBED is `git describe --tags --match 'v[0-9]*' --long
    --abbrev=12` (empty when no tag matches), COUNT the commits up to HEAD (used without a tag), HEAD
    the commit's hash, cut to 12 hex digits."""
    if described:
        m = re.fullmatch(r"v(.+)-(\d+)-g([0-9a-f]+)", described)
        if not m:
            raise host.Failed(f"git describe gave {described!r}, not vVERSION-N-gHASH")
        tagged, since = m.group(1), int(m.group(2))
        if since == 0 and tagged != project:
            raise host.Failed(f"the commit is tagged v{tagged}, but CMakeLists.txt's project version is {project}")
        if since == 0 and not dirty:
            return tagged
        base = tagged
    else:
        base, since = project, int(count)
    return f"{base}+{since}.g{head}" + (".dirty" if dirty else "")


def version(root: str = ROOT) -> str:
    project = project_version(root)
    if not os.path.exists(os.path.join(root, ".git")):
        return project
    if _git(root, "rev-parse", "--git-dir").returncode != 0:
        # Not a guess from a checkout git cannot read (one owned by another user, say).
        raise host.Failed(f"git cannot read the checkout {root}: no version without it")
    head = _git(root, "rev-parse", "--verify", "-q", "HEAD")
    if head.returncode != 0:  # a repository without a commit yet
        return project
    # The first 12 digits of the hash, not git's abbreviation, which grows with the objects a clone holds.
    head = head.stdout.strip()[:12]
    if _git(root, "rev-parse", "--is-shallow-repository").stdout.strip() == "true":
        # It lacks the commits before its cut, so it counts fewer: a lower version for the same commit.
        # Still a version (a build from such a clone is a build), and said so.
        print(f"warning: {root} is a shallow clone: its version counts only the commits it holds, lower "
              "than a full clone's (git fetch --unshallow)", file=sys.stderr, flush=True)
    described = _git(root, "describe", "--tags", "--match", "v[0-9]*", "--long", "--abbrev=12", "HEAD")
    count = _git(root, "rev-list", "--count", "HEAD").stdout.strip()
    status = _git(root, "status", "--porcelain", "--untracked-files=normal")
    if status.returncode != 0:
        raise host.Failed("git status failed")
    return from_git(project, described.stdout.strip() if described.returncode == 0 else "", count,
                    head, bool(status.stdout.strip()))


def image_tag(version: str) -> str:
    """VERSION as an image's tag, which cannot hold a +: 1.0.0+12.g0123456789ab is 1.0.0_12.g0123456789ab."""
    return version.replace("+", "_")


def main(argv: list) -> int:
    print(version(argv[0] if argv else ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(host.entry(main, sys.argv[1:]))
