"""The container image's root file systems, one per architecture, and the multi-arch OCI image made
from them (scripts/image says what and where).

Every file of a root comes from a trixie package that apt chose for the program on that architecture
and mmdebstrap extracted without running it: the program, its loader and the closure of the shared
libraries it and the container's entry point need, the CA certificates and the time zones. Each
package that gave a file gets its copyright and a status record in /var/lib/dpkg/status.d/."""

import os
import posixpath
import re
import shutil
import subprocess
import sys

from . import host, package, registry, sbom, sources, version as versions
from .releases import TRIPLET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE = "trixie"
UID = 65532  # the image's user: no name on the host, no rights but its own
# Debian's architecture names and the OCI platform (architecture, variant) of each.
PLATFORM = {"amd64": ("amd64", ""), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}
MAX_HOPS = 40


def readelf(*args: str) -> str:
    return host.run(["readelf", *args], stdout=subprocess.PIPE, text=True).stdout


def needed_of(path: str) -> list:
    """The shared libraries the ELF file PATH names as NEEDED."""
    return re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", path))


def interpreter_of(path: str) -> str:
    m = re.search(r"interpreter: (.*)\]", readelf("-l", path))
    if not m:
        raise host.Failed(f"{path} names no program interpreter")
    return m.group(1)


def paths_in(contents: str) -> list:
    """The paths of dpkg-deb --contents's listing CONTENTS, as the package names them."""
    paths = []
    for line in contents.splitlines():
        words = line.split()
        if len(words) >= 6:
            paths.append(words[5][1:] if words[5].startswith(".") else words[5])
    return paths


class Assembly:
    """Copies files of the extracted packages in SRC to the same places in IMG, following their links
    inside SRC, and notes the package each came from (OWNERS: path to package)."""

    def __init__(self, arch: str, src: str, img: str, owners: dict, needed=needed_of):
        self.arch, self.src, self.img, self.owners, self.needed = arch, src, img, owners, needed
        self.used = set()  # the packages that gave a file

    def resolved(self, path: str) -> str:
        """Where PATH leads once its links are followed inside SRC (an absolute link names a path of
        SRC, not of this machine)."""
        start, hops = path, 0
        while os.path.islink(self.src + path):
            target = os.readlink(self.src + path)
            path = target if target.startswith("/") else posixpath.dirname(path) + "/" + target
            path = "/" + posixpath.normpath(path).lstrip("/")
            hops += 1
            if hops >= MAX_HOPS:
                raise host.Failed(f"{self.arch}: a loop of links at {start}")
        return path

    def note_owner(self, path: str) -> None:
        if path not in self.owners:
            raise host.Failed(f"{self.arch}: no package holds {path}")
        self.used.add(self.owners[path])

    def place(self, path: str, mode: int = 0o644) -> None:
        """PATH in IMG with MODE; a link as the link and the file it leads to."""
        real = self.resolved(path)
        if real != path:
            os.makedirs(posixpath.dirname(self.img + path), exist_ok=True)
            if os.path.islink(self.img + path) or os.path.exists(self.img + path):
                os.remove(self.img + path)
            os.symlink(os.readlink(self.src + path), self.img + path)
            self.note_owner(path)
            self.place(real, mode)
            return
        if os.path.exists(self.img + path):
            return
        os.makedirs(posixpath.dirname(self.img + path), exist_ok=True)
        shutil.copyfile(self.src + path, self.img + path)
        os.chmod(self.img + path, mode)
        self.note_owner(path)

    def libraries(self, elf: str) -> list:
        """Every shared library ELF (in SRC) needs, found as its loader finds them."""
        folders = [f"/usr/lib/{TRIPLET[self.arch]}", "/usr/lib"]
        found = []
        for lib in self.needed(self.src + elf):
            where = [f"{d}/{lib}" for d in folders if os.path.exists(self.src + self.resolved(f"{d}/{lib}"))]
            if not where:
                raise host.Failed(f"{self.arch}: {elf} needs {lib}, which is in none of {', '.join(folders)}")
            found.append(where[0])
        return found

    def place_closure(self, programs) -> None:
        """The libraries PROGRAMS need, and those they need in turn."""
        queue, seen = list(programs), set()
        while queue:
            for lib in self.libraries(queue.pop(0)):
                if lib not in seen:
                    seen.add(lib)
                    self.place(lib)
                    queue.append(self.resolved(lib))


def ca_bundle(folder: str) -> bytes:
    """The CA certificates under FOLDER bundled as ca-certificates' own script does: every .crt, in
    name order, each ending with a newline."""
    names = []
    for top, dirs, files in os.walk(folder):
        names += [os.path.relpath(os.path.join(top, n), folder) for n in files + dirs if n.endswith(".crt")]
    bundle = b""
    for name in sorted(names, key=os.fsencode):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        bundle += data if data.endswith(b"\n") or not data else data + b"\n"
    return bundle


def status_record(name: str, fields: str, has_source: bool) -> str:
    """The status record of package NAME as dpkg would keep it, from dpkg-deb --field's FIELDS."""
    kept = [line for line in fields.splitlines(keepends=True) if not line.startswith("Package:")]
    return (f"Package: {name}\nStatus: install ok installed\n" + ("" if has_source else f"Source: {name}\n")
            + "".join(kept))


def field(deb: str, *names: str) -> str:
    return host.run(["dpkg-deb", "--field", deb, *names], stdout=subprocess.PIPE, text=True, encoding="utf-8",
                    errors="surrogateescape").stdout


def write(path: str, data, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))
    os.chmod(path, mode)


def rootfs(arch: str, out: str) -> None:
    """build/image/ARCH/root: the root file system of ARCH's image."""
    # The package of trixie for ARCH, as scripts/package builds it; the build's own output is not this
    # script's (its standard output is the archive's path).
    if os.geteuid() != 0:
        raise host.Failed("the image's packages are built as root: run scripts/image as root")
    deb = package.built(arch, RELEASE, package.native_architecture(), stdout=subprocess.DEVNULL)
    src, img = f"{out}/{arch}/packages", f"{out}/{arch}/root"
    host.run(["rm", "-rf", "--one-file-system", f"{out}/{arch}"])
    os.makedirs(f"{out}/{arch}")

    # What apt installs with the package on this architecture, extracted (no maintainer script runs).
    # /tmp is left as it is: the package's mount point may lie there, still mounted at clean-up.
    host.run(["unshare", "--mount", "--propagation", "private",
                    "mmdebstrap", "--quiet", "--variant=extract", f"--architectures={arch}",
                    "--skip=cleanup/apt/cache", "--skip=cleanup/tmp",
                    "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
                    "--include=tzdata,tzdata-legacy", f"--include={deb}", RELEASE, src, *sources.sources(RELEASE)])
    archives = f"{src}/var/cache/apt/archives"
    shutil.copy(deb, archives)
    debs = sorted(os.path.join(archives, n) for n in os.listdir(archives) if n.endswith(".deb"))
    # Which package holds each path: the packages' own lists.
    owners, names = {}, {}
    with open(f"{out}/{arch}/owners", "w", errors="surrogateescape") as listing:
        for pkg in debs:
            names[pkg] = field(pkg, "Package").strip()
            contents = host.run(["dpkg-deb", "--contents", pkg], stdout=subprocess.PIPE, text=True,
                                errors="surrogateescape").stdout
            for path in paths_in(contents):
                listing.write(f"{names[pkg]} {path}\n")
                owners.setdefault(path, names[pkg])  # the first package that names it

    for sub in ("config", "etc", "usr/bin", "usr/lib", "usr/share"):
        os.makedirs(f"{img}/{sub}", exist_ok=True)
    # The scheduled mode's status file goes to /tmp, which every user may write to, as anywhere.
    os.makedirs(f"{img}/tmp")
    os.chmod(f"{img}/tmp", 0o1777)
    os.symlink("usr/lib", f"{img}/lib")
    if arch == "amd64":
        os.makedirs(f"{img}/usr/lib64")
        os.symlink("usr/lib64", f"{img}/lib64")
    assembly = Assembly(arch, src, img, owners)
    assembly.place("/usr/bin/zonepoint", 0o755)
    shutil.copyfile(deb[:-len(".deb")] + ".container", f"{img}/usr/bin/zonepoint-container")
    os.chmod(f"{img}/usr/bin/zonepoint-container", 0o755)

    # The loader and the closure of the libraries both programs need, as /usr/lib... paths.
    interpreter = interpreter_of(f"{src}/usr/bin/zonepoint")
    assembly.place("/usr" + (interpreter[len("/usr"):] if interpreter.startswith("/usr") else interpreter), 0o755)
    shutil.copy(f"{img}/usr/bin/zonepoint-container", f"{src}/usr/bin/zonepoint-container")
    assembly.place_closure(["/usr/bin/zonepoint", "/usr/bin/zonepoint-container"])

    # CA certificates as ca-certificates' own script bundles them, and time zones under every
    # name, the old ones (US/Eastern) too.
    write(f"{img}/etc/ssl/certs/ca-certificates.crt", ca_bundle(f"{src}/usr/share/ca-certificates"))
    host.run(["cp", "-a", f"{src}/usr/share/zoneinfo", f"{img}/usr/share/zoneinfo"])
    assembly.used |= {"ca-certificates", "tzdata", "tzdata-legacy"}
    os.symlink("/usr/share/zoneinfo/Etc/UTC", f"{img}/etc/localtime")

    # Each package's copyright, and its status record as dpkg would keep it.
    os.makedirs(f"{img}/var/lib/dpkg/status.d")
    for pkg in debs:
        name = names[pkg]
        if name not in assembly.used:
            continue
        with open(f"{src}/usr/share/doc/{name}/copyright", "rb") as f:
            write(f"{img}/usr/share/doc/{name}/copyright", f.read())
        record = status_record(name, field(pkg), bool(field(pkg, "Source").strip()))
        write(f"{img}/var/lib/dpkg/status.d/{name}", record)

    write(f"{img}/etc/passwd", f"root:x:0:0:root:/root:/usr/sbin/nologin\n"
                               f"zonepoint:x:{UID}:{UID}:zonepoint:/config:/usr/sbin/nologin\n")
    write(f"{img}/etc/group", f"root:x:0:\nzonepoint:x:{UID}:\n")
    write(f"{img}/etc/nsswitch.conf", "hosts: files dns\n")


def buildah(*args: str) -> str:
    return host.run(["buildah", *args], stdout=subprocess.PIPE, text=True).stdout.strip()


def image(arch: str, out: str, version: str, tag: str, epoch: str) -> None:
    """localhost/zonepoint:TAG-ARCH from ARCH's root file system, labelled VERSION."""
    ctr = buildah("from", "--quiet", "scratch")
    try:
        buildah("copy", "--quiet", "--chown", "0:0", ctr, f"{out}/{arch}/root", "/")
        oci_arch, variant = PLATFORM[arch]
        platform = ["--os", "linux", "--arch", oci_arch] + (["--variant", variant] if variant else [])
        buildah("config", *platform, "--user", f"{UID}:{UID}", "--workingdir", "/config",
                "--entrypoint", '["/usr/bin/zonepoint-container"]', "--cmd", "",
                "--label", "org.opencontainers.image.title=zonepoint",
                "--label", f"org.opencontainers.image.version={version}",
                "--label", "org.opencontainers.image.description="
                           "Keeps Porkbun DNS A records at this machine's public IPv4 address", ctr)
        # --timestamp dates the image and every file of its layer at the last commit.
        buildah("commit", "--quiet", "--rm", "--timestamp", epoch, ctr, f"localhost/zonepoint:{tag}-{arch}")
        ctr = ""
    finally:
        if ctr:
            subprocess.run(["buildah", "rm", ctr], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main(argv: list) -> int:
    args = registry.arguments(argv)
    # The version of the packages it is made of, as its label; as its tag without the + a tag cannot hold.
    version = versions.version(ROOT)
    tag = versions.image_tag(version)
    archive = os.path.join(ROOT, f"build/image/zonepoint_{tag}.oci.tar")
    if args.push and not args.archs and os.path.isfile(archive):
        print(f"publishing {archive}, built before", file=sys.stderr, flush=True)
    else:
        archive = build(args.archs or ["amd64", "arm64", "armhf"], version, tag)
    if args.push:
        registry.main(archive, f"zonepoint:{tag}", args)
    return 0


def build(archs: list, version: str, tag: str) -> str:
    """Builds the image of ARCHS, labelled VERSION and tagged TAG; prints and returns its archive's path."""
    host.ensure("buildah", "podman", "uidmap", "binutils", "mmdebstrap", "jq", "util-linux", "git")
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or host.run(
        ["git", "log", "-1", "--format=%ct"], cwd=ROOT, stdout=subprocess.PIPE, text=True).stdout.strip()
    os.environ["SOURCE_DATE_EPOCH"] = epoch
    out = os.path.join(ROOT, "build/image")
    os.makedirs(out, exist_ok=True)
    for arch in archs:
        print(f"== {arch}", file=sys.stderr, flush=True)
        rootfs(arch, out)
        image(arch, out, version, tag, epoch)
        size = host.run(["du", "-sb", f"{out}/{arch}/root"], stdout=subprocess.PIPE, text=True).stdout.split()[0]
        count = len(os.listdir(f"{out}/{arch}/root/var/lib/dpkg/status.d"))
        print(f"{arch}: {size} bytes unpacked, {count} packages", file=sys.stderr, flush=True)

    archive = f"{out}/zonepoint_{tag}.oci.tar"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    for name in (f"localhost/zonepoint:{tag}", "localhost/zonepoint:latest"):
        if subprocess.run(["buildah", "manifest", "rm", name], **quiet).returncode != 0:
            subprocess.run(["buildah", "rmi", name], **quiet)
        buildah("manifest", "create", name)
        for arch in archs:
            buildah("manifest", "add", name, f"containers-storage:localhost/zonepoint:{tag}-{arch}")
    for name in os.listdir(out):  # one archive and its bill of materials, this version's, in build/image/
        if name.startswith("zonepoint_") and name.endswith((".oci.tar", ".spdx.json")):
            os.remove(os.path.join(out, name))
    host.run(["buildah", "manifest", "push", "--quiet", "--all", "--format", "oci",
              f"localhost/zonepoint:{tag}", f"oci-archive:{archive}:zonepoint:{tag}"], stdout=2)
    # Its bill of materials beside it, for scanners: a package per status record of each architecture.
    bom = f"{out}/zonepoint_{tag}.spdx.json"
    count = sbom.write(bom, archive, tag, {arch: f"{out}/{arch}/root" for arch in archs},
                       {arch: PLATFORM[arch] for arch in archs}, epoch)
    print(f"{os.path.basename(bom)}: SPDX 2.3, {count} packages", file=sys.stderr, flush=True)
    print(archive, flush=True)
    return archive


if __name__ == "__main__":
    sys.exit(host.entry(main, sys.argv[1:]))
