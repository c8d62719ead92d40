"""What the package scripts and their checks share, in Python.

Whatever imports buildlib (each script's module, each check) ends with one line naming the Debian package when a
command it starts is not installed, as a minimal Debian (a container, mmdebstrap --variant=apt) lacks many."""

import os
import subprocess
import sys
import traceback

# The Debian package of each command the scripts and their checks run that a minimal Debian lacks (what
# mmdebstrap --variant=apt makes, or a container image starts from): named when one is not there.
TOOL_PACKAGES = {
    "apt-ftparchive": "apt-utils", "buildah": "buildah", "clang": "clang", "clang++": "clang", "cmake": "cmake",
    "ctest": "cmake", "curl": "curl", "diffoscope": "diffoscope-minimal", "docker-registry": "docker-registry",
    "git": "git", "gpg": "gnupg", "gpgconf": "gpgconf", "gpgv": "gpgv", "jq": "jq", "mmdebstrap": "mmdebstrap",
    "mount": "mount", "openssl": "openssl", "podman": "podman", "ps": "procps", "readelf": "binutils",
    "skopeo": "skopeo", "systemd-nspawn": "systemd-container", "umount": "mount", "xz": "xz-utils",
}


def missing_tool(error: BaseException):
    """The one line that says which command is not installed (and its Debian package) when ERROR is what
    starting a command that is not on PATH raised; None for any other error."""
    if not isinstance(error, FileNotFoundError) or not error.filename or error.__traceback__ is None:
        return None
    innermost = traceback.extract_tb(error.__traceback__)[-1]
    if innermost.filename != subprocess.__file__:  # raised starting a command (fork-exec or posix_spawn), not by open()
        return None
    tool = os.path.basename(os.fsdecode(error.filename))
    package = TOOL_PACKAGES.get(tool)
    if package is None:
        return f"{tool} is not installed (no command of that name on PATH)"
    return f"{tool} is not installed: its Debian package is {package} (apt-get install {package})"


def report_missing_tool(kind, error, tb) -> None:
    """sys.excepthook: a command that is not installed ends the process with one FAIL line naming its package,
    not a traceback (and status 1, as buildlib.host.Failed); any other error is shown as Python shows it."""
    why = missing_tool(error)
    if why is None:
        sys.__excepthook__(kind, error, tb)
    else:
        print(f"FAIL: {why}", file=sys.stderr, flush=True)


sys.excepthook = report_missing_tool
