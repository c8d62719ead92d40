"""zonepoint-archive-keyring, the Architecture: all package that installs the repository's public keys as
/usr/share/keyrings/zonepoint-archive-keyring.gpg, the keyring the served sources name in Signed-By. Its
version rises by one whenever the set of keys changes, so that a new key reaches every machine through apt
upgrade. The same keys and version give the same bytes (dated by the newest key's creation)."""

import gzip
import io
import os
import subprocess
import tempfile

from . import host

NAME = "zonepoint-archive-keyring"
INSTALLED = f"/usr/share/keyrings/{NAME}.gpg"
MAINTAINER = "zonepoint developers <zonepoint@example.invalid>"


def export(keys: list, env: dict = None) -> bytes:
    """The public KEYS (fingerprints) as one binary keyring, in the order given, without other signatures
    than their own."""
    out = b""
    for key in keys:
        proc = subprocess.run(["gpg", "--batch", "--export", "--export-options", "export-minimal", key],
                              stdout=subprocess.PIPE, env=env)
        if proc.returncode != 0 or not proc.stdout:
            raise host.Failed(f"gpg could not export the public key {key}")
        out += proc.stdout
    return out


def created(keys: list, env: dict = None) -> int:
    """The creation time of the newest of KEYS' primary keys (seconds since 1970)."""
    out = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", *keys], stdout=subprocess.PIPE,
                         text=True, env=env).stdout
    return max((int(line.split(":")[5]) for line in out.splitlines() if line.startswith("pub:")), default=0)


def next_version(kept: dict, keys: list) -> int:
    """The keyring's version for KEYS, KEPT being the last one published ({"keys": [...], "version": N}, or
    empty): the same while the set of keys is, one more when it changes."""
    if not kept:
        return 1
    return kept["version"] if sorted(kept["keys"]) == sorted(keys) else kept["version"] + 1


def control(version: int, size_kib: int) -> str:
    return (f"Package: {NAME}\nVersion: {version}\nArchitecture: all\nMaintainer: {MAINTAINER}\n"
            f"Installed-Size: {size_kib}\nSection: misc\nPriority: optional\nMulti-Arch: foreign\n"
            "Description: OpenPGP keys of the zonepoint apt repository\n"
            " The public keys that sign the zonepoint apt repository, as the keyring its\n"
            f" sources name in Signed-By: {INSTALLED}.\n"
            " A new key reaches a machine as a newer version of this package.\n")


def changelog(version: int, keys: list, epoch: int) -> str:
    date = subprocess.run(["date", "-R", "-u", "-d", f"@{epoch}"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
    listed = "".join(f"  * Key {key}.\n" for key in keys)
    return f"{NAME} ({version}) unstable; urgency=medium\n\n{listed}\n -- {MAINTAINER}  {date}\n"


def build(keyring: bytes, keys: list, version: int, epoch: int, copyright_file: str, out: str) -> str:
    """Builds the package holding KEYRING (the binary keys KEYS) as VERSION into the folder OUT; returns its
    path."""
    deb = os.path.join(out, f"{NAME}_{version}_all.deb")
    with tempfile.TemporaryDirectory(prefix="zonepoint-keyring-") as tree:
        doc = os.path.join(tree, "usr/share/doc", NAME)
        files = {
            os.path.join(tree, INSTALLED.lstrip("/")): keyring,
            os.path.join(doc, "copyright"): open(copyright_file, "rb").read(),
            os.path.join(doc, "changelog.gz"): _gzip(changelog(version, keys, epoch).encode()),
        }
        for path, data in files.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        size = sum((len(data) + 1023) // 1024 for data in files.values()) + 4 * 3
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
            f.write(control(version, size))
        for folder, names, files_here in os.walk(tree):
            os.chmod(folder, 0o755)
        for folder, names, files_here in os.walk(tree, topdown=False):
            for name in files_here + names:
                os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
        os.utime(tree, (epoch, epoch))
        host.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, deb], stdout=subprocess.DEVNULL,
                 env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    return deb


def _gzip(data: bytes) -> bytes:
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", compresslevel=9, mtime=0, filename="") as f:
        f.write(data)
    return buffer.getvalue()
