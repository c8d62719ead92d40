"""Builds the Debian packages and the container's entry point inside a build root (run there by
buildlib.package, with the root's own python3): the source read-only at /src, the upstream tarball
and the list of debian/'s files in /out, where the results go.
    python3 debbuild.py ARCH NATIVE RELEASE VERSION FULL-VERSION PRESET"""

import glob
import os
import shutil
import subprocess
import sys


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def output(command) -> str:
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def main(arch, native, release, version, full, preset) -> int:
    os.umask(0o022)
    epoch = os.environ["SOURCE_DATE_EPOCH"]
    tree = f"/build/zonepoint-{version}"
    orig = f"zonepoint_{version}.orig.tar.xz"
    os.makedirs(tree, exist_ok=True)
    shutil.copy(f"/out/{orig}", "/build/")
    run(["tar", "-C", "/build", "-xf", f"/build/{orig}"])
    pack = subprocess.Popen(["tar", "-C", "/src", "--null", "-T", "/out/debian-files", f"--mtime=@{epoch}",
                             "-cf", "-"], stdout=subprocess.PIPE)
    run(["tar", "-C", tree, "-xf", "-"], stdin=pack.stdout)
    pack.stdout.close()
    if pack.wait() != 0:
        return 1
    run(["chmod", "-R", "a+rX,u+w,go-w", tree])
    # An entry on top of the project's history names the version and the release this package is
    # built for, dated at the last commit; none when the history's latest entry is that already.
    number = full.rsplit("~deb", 1)[-1]
    date = output(["date", "-u", "-R", "-d", f"@{epoch}"]).strip()
    with open(f"{tree}/debian/changelog") as f:
        history = f.read()
    if not history.startswith(f"zonepoint ({full}) "):
        with open(f"{tree}/debian/changelog", "w") as f:
            f.write(f"zonepoint ({full}) {release}; urgency=medium\n\n"
                    f"  * {version} built for Debian {number} ({release}).\n\n"
                    f" -- zonepoint developers <zonepoint@example.invalid>  {date}\n\n{history}")
    # dpkg-source keeps the dates of debian/: the same for every architecture's build.
    run(["find", f"{tree}/debian", "-exec", "touch", "-h", "-d", f"@{epoch}", "{}", "+"])
    build = ["dpkg-buildpackage", "--no-sign", "-F"]
    if arch != native:
        build += [f"--host-arch={arch}", "-Pcross,nocheck"]
    env = dict(os.environ, PWD=tree)
    with open("/build/log", "wb") as log:
        built = subprocess.run(build, cwd=tree, env=env, stdout=log, stderr=log)
    if built.returncode != 0:
        sys.stdout.flush()
        subprocess.run(["tail", "-n", "60", "/build/log"])
        return 1
    for path in sorted(glob.glob(f"/build/zonepoint_{glob.escape(full)}*")):
        shutil.copy(path, "/out/")
    # No -dbgsym package when the binary is not stripped (DEB_BUILD_OPTIONS=nostrip, say).
    for path in sorted(glob.glob(f"/build/zonepoint-dbgsym_{glob.escape(full)}_*")):
        shutil.copy(path, "/out/")
    # The container image's entry point, with the release's toolchain.
    run(["cmake", "-S", tree, "--preset", preset, "-B", "/build/container", "-DZONEPOINT_TESTS=OFF",
         f"-DZONEPOINT_VERSION={version}"],
        cwd=tree, env=env, stdout=subprocess.DEVNULL)
    jobs = f"-j{len(os.sched_getaffinity(0))}"
    run(["cmake", "--build", "/build/container", jobs, "--target", "zonepoint-container"], cwd=tree, env=env,
        stdout=subprocess.DEVNULL)
    with open("/build/container/CMakeCache.txt") as f:
        strip = [line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_STRIP:FILEPATH=")][0]
    run([strip, "-o", "/out/zonepoint-container", "/build/container/zonepoint-container"])
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 7:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
