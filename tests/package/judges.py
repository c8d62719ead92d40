"""The tools of a release judge that release's packages: lintian and piuparts run in a root of
the package's own release, whatever release the building machine runs."""

import contextlib
import functools
import os
import re
import shutil

from checks import ROOT, StepFailed, step
from steps import cached_root, lintian_clean


def installed(root: str, name: str) -> str:
    """The version of the package NAME installed in ROOT, as ROOT's dpkg status records it."""
    with open(os.path.join(root, "var/lib/dpkg/status")) as f:
        for record in f.read().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+): (.*)$", record, re.M))
            if fields.get("Package") == name and fields.get("Status", "").endswith(" installed"):
                return fields["Version"]
    raise StepFailed(f"{root} holds no {name}")


def tools_root(release: str) -> str:
    """A root of RELEASE holding its lintian and piuparts, kept between runs like the build roots
    (buildlib.roots: made anew when a week old), and used through throwaway copies."""
    return cached_root(f"tools-{release}-amd64", release, "--variant=apt", "--include=lintian,piuparts")


def judged(release: str, tools: str, folder: str, tool: str, title: str, command: list, **kwargs) -> str:
    """TOOL's COMMAND, run as a step named TITLE in a throwaway copy of TOOLS, the root of RELEASE
    that holds it, with FOLDER at /judged; TOOL first says its version (TOOL --version), which must
    be the one that root holds. Returns the output."""
    with open(os.path.join(tools, "etc/os-release")) as f:
        codename = re.search(r"^VERSION_CODENAME=(\S*)$", f.read(), re.M)
    if not codename or codename.group(1) != release:
        raise StepFailed(f"{release}: {title}: the root that holds {tool} is not {release}'s: "
                         f"{codename.group(1) if codename else 'no codename'}")
    wanted = installed(tools, tool)
    out = step(f"{release}: {title}", ["python3", "-m", "buildlib.roots", "copy", tools, "--bind",
                                       f"{folder}:/judged", "--", "sh", "-c", f'{tool} --version; exec "$@"',
                                       "sh", *command],
               cwd=ROOT, env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "scripts")), **kwargs)
    said = out.splitlines()[0].strip() if out.strip() else ""
    print(f"   {tool} of {release}: {said} (the root holds {tool} {wanted})", flush=True)
    if wanted.split(":")[-1] not in said:
        raise StepFailed(f"{release}: {title}: the {tool} that ran says {said!r}, not the {release} root's {wanted}")
    return out


def tools(release: str) -> str:
    """The root of RELEASE that holds its lintian and piuparts (tools_root)."""
    return tools_root(release)


@contextlib.contextmanager
def judged_files(release: str, work: str, package: str):
    """A folder holding the .changes of PACKAGE and every file it names (source and binaries): what
    the tools judge, at /judged in their root."""
    folder = os.path.join(work, f"judged-{release}")
    os.mkdir(folder)
    changes = package.replace(".deb", ".changes")
    with open(changes) as f:
        named = re.findall(r"^ [0-9a-f]{32} \d+ \S+ \S+ (\S+)$", f.read(), re.M)
    for name in [os.path.basename(changes), *named]:
        shutil.copy(os.path.join(os.path.dirname(changes), name), folder)
    yield folder


def inside_changes(folder: str) -> str:
    """The path, at /judged, of the .changes in FOLDER."""
    return "/judged/" + next(name for name in os.listdir(folder) if name.endswith(".changes"))


def lintian(release: str, tools: str, judged_files: str) -> None:
    """The release's own lintian, in TOOLS, finds nothing on the package's files (lintian_clean)."""
    lintian_clean(inside_changes(judged_files), functools.partial(judged, release, tools, judged_files, "lintian"))
