"""Publishing the multi-arch image to a registry, signed (scripts/image --push).

skopeo copies the OCI archive that scripts/image built, the index and every architecture's image,
to REGISTRY/NAME:TAG. With a GnuPG key (--sign-by, its fingerprint, from $GNUPGHOME), it adds a
simple signature of the index, which names the reference and the index's digest; skopeo writes it
where the registries.d configuration (--registries.d, else ~/.config/containers/registries.d, else
/etc/containers/registries.d) puts the registry's lookaside ("sigstore") storage. A consumer whose
policy.json asks for that key (signedBy) then pulls it, and nothing else from that repository."""

import argparse
import os
import re
import subprocess
import tempfile

from . import host

# A registry reference as skopeo's docker transport takes it: HOST[:PORT]/PATH:TAG, no scheme.
REFERENCE = re.compile(r"^[A-Za-z0-9.-]+(:[0-9]+)?/[a-z0-9._/-]+:[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$")


def reference(text: str) -> str:
    """TEXT as a registry reference, or the reason it is not one."""
    if text.startswith(("docker://", "https://", "http://")):
        text = text.split("://", 1)[1]
    if not REFERENCE.match(text):
        raise argparse.ArgumentTypeError(f"not REGISTRY/NAME:TAG (as registry.lan:5000/zonepoint:1.0.0): {text}")
    return text


def copy_command(source: str, destination: str, *, sign_by: str = None, cert_dir: str = None,
                 registries_d: str = None, digest_file: str = None, every_architecture: bool = True) -> list:
    """skopeo's command that copies SOURCE (a transport:reference) to the registry reference DESTINATION."""
    command = ["skopeo"]
    if registries_d:
        command += ["--registries.d", registries_d]
    command += ["copy", "--quiet", "--retry-times", "2"]
    if every_architecture:
        command.append("--all")
    if cert_dir:
        command += ["--dest-cert-dir", cert_dir]
    if sign_by:
        command += ["--sign-by", sign_by]
    if digest_file:
        command += ["--digestfile", digest_file]
    return command + [source, f"docker://{destination}"]


def publish(archive: str, name: str, destination: str, **options) -> str:
    """Copies the image NAME of the OCI archive ARCHIVE to DESTINATION (see copy_command for OPTIONS); returns
    the digest of what the registry now holds under that tag (the index's, with every architecture)."""
    with tempfile.TemporaryDirectory(prefix="zonepoint-push-") as folder:
        digest_file = os.path.join(folder, "digest")
        host.run(copy_command(f"oci-archive:{archive}:{name}", destination, digest_file=digest_file, **options))
        with open(digest_file) as f:
            digest = f.read().strip()
    if not re.fullmatch(r"sha256:[0-9a-f]{64}", digest):
        raise host.Failed(f"skopeo gave no digest for {destination}: {digest!r}")
    return digest


def arguments(argv: list) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="scripts/image", description="Builds the multi-arch image; with --push,"
                                     " publishes it (this commit's, built when missing) to a registry.")
    parser.add_argument("archs", nargs="*", metavar="ARCH", help="amd64, arm64, armhf (all by default)")
    parser.add_argument("--push", type=reference, metavar="REGISTRY/NAME:TAG",
                        help="publish the index and every architecture's image there")
    parser.add_argument("--sign-by", metavar="FINGERPRINT", help="sign it with this GnuPG key (of $GNUPGHOME)")
    parser.add_argument("--cert-dir", metavar="DIR",
                        help="the registry's CA certificate (ca.crt) is in DIR, as for podman's --cert-dir")
    parser.add_argument("--registries.d", dest="registries_d", metavar="DIR",
                        help="where the lookaside storage is configured (containers-registries.d)")
    args = parser.parse_args(argv)
    if args.push is None and (args.sign_by or args.cert_dir or args.registries_d):
        parser.error("--sign-by, --cert-dir and --registries.d go with --push")
    return args


def main(archive: str, name: str, args: argparse.Namespace) -> str:
    """Publishes what --push and its options ask; says where and what, and returns the digest."""
    host.ensure("skopeo", "gnupg")
    if args.sign_by:
        # The key must be there before anything is sent: a push that cannot be signed is not made at all.
        if subprocess.run(["gpg", "--batch", "--list-secret-keys", args.sign_by], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            raise host.Failed(f"no secret key {args.sign_by} in {os.environ.get('GNUPGHOME', '~/.gnupg')}")
    digest = publish(archive, name, args.push, sign_by=args.sign_by, cert_dir=args.cert_dir,
                     registries_d=args.registries_d)
    print(f"{args.push}: {digest}" + (f", signed by {args.sign_by}" if args.sign_by else ", not signed"),
          flush=True)
    return digest
