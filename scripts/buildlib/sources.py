"""The Debian archives this machine's own apt sources name, and the source lines of a release that
mmdebstrap is given: the release, its -updates and its -security suites, so that every root and the
image take the fixes published since the release's last point release."""

import glob
import re
import sys

from .host import Failed, entry

# One URI in a deb822 file (/etc/apt/sources.list.d/*.sources), or a one-line source
# (/etc/apt/sources.list), with options in brackets or not; ARCHIVE is "debian" or "debian-security".
_DEB822 = r"^URIs: *(http[^ ]*{archive})/*$"
_ONE_LINE = r"^deb (?:\[[^]]*\] )?(http[^ ]*{archive})/* .*"


def archives_in(text: str, archive: str, one_line: bool) -> list:
    """The archives named ARCHIVE (its URL's last part) in the apt source file TEXT, in its order."""
    pattern = (_ONE_LINE if one_line else _DEB822).format(archive=re.escape(archive))
    return [m.group(1) for m in re.finditer(pattern, text, re.M)]


def _read(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def find_archives(archive: str, etc: str = "/etc/apt") -> list:
    """Every ARCHIVE that the apt sources under ETC name: the deb822 files first, then sources.list."""
    found = []
    for path in sorted(glob.glob(f"{etc}/sources.list.d/*.sources")):
        found += archives_in(_read(path), archive, one_line=False)
    return found + archives_in(_read(f"{etc}/sources.list"), archive, one_line=True)


def mirror(etc: str = "/etc/apt") -> str:
    """The Debian mirror of this machine's own apt sources (what mmdebstrap is pointed at)."""
    found = find_archives("debian", etc)
    if not found:
        raise Failed("no Debian mirror in this machine's apt sources")
    return found[0]


def security_mirror(etc: str = "/etc/apt") -> str:
    """The security archive of this machine's own apt sources, or "" when they name none."""
    found = find_archives("debian-security", etc)
    return found[0] if found else ""


def release_lines(release: str, debian: str, security: str) -> list:
    lines = [f"deb {debian} {release} main", f"deb {debian} {release}-updates main"]
    if security:
        lines.append(f"deb {security} {release}-security main")
    return lines


def sources(release: str, etc: str = "/etc/apt") -> list:
    """The apt source lines of RELEASE that mmdebstrap is given."""
    security = security_mirror(etc)
    if not security:
        print(f"note: this machine's apt sources name no security archive; {release} roots go without it",
              file=sys.stderr, flush=True)
    return release_lines(release, mirror(etc), security)


def main(argv: list) -> int:
    if argv[:1] == ["mirror"] and len(argv) == 1:
        print(mirror())
    elif argv[:1] == ["sources"] and len(argv) == 2:
        print("\n".join(sources(argv[1])))
    else:
        print("usage: python3 -m buildlib.sources mirror | sources RELEASE", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(entry(main, sys.argv[1:]))
