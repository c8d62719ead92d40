#!/usr/bin/env python3
"""The multi-arch container image, built and proven (needs root):

  tests/package/image.py

Its index and configuration; what each architecture's files are (trixie's packages, one status
record each); one run, a refused key, podman stop in both modes, the scheduled mode and its health
check (compose's, healthy after a good run, unhealthy after a failing one) under podman against
the mock world; and each foreign architecture's files run alone (a chroot holding
nothing but them, under qemu-user). Everything happens in a container storage of its own, so
neither the user's images nor a parallel run are touched. Each check is said by name; a failed
one is said with FAIL:, the checks that need it are skipped and the others still run, and a table
of every check, its verdict and its time ends the run. Then the image is published, signed, to a
registry over TLS that asks for a login, as latest and as its version's tag, both pulled under a policy
that trusts only its key, and refused unsigned, signed by another key, under a moved tag and with a
changed manifest; the registry's certificate is a leaf, and the pulling machine's steps run as
docs/container.md writes them (its certificate commands, policy and nginx site are its own blocks).

The checks live by job: image_files.py (the image's contents), image_runs.py (the container's
behaviour), image_registry.py (the TLS registry, its certificate), image_signing.py (signing and its
refusals) and image_pulling.py (the pulling machine's steps); this script declares them and what each
needs.
"""

import argparse
import os
import sys

from checks import ROOT, Runner, arguments, scratch, step
from image_files import check_bill_of_materials, check_configuration, check_files, check_index
from image_pulling import pulling_machine
from image_registry import Registry, registry_certificate
from image_runs import STOPPED, PrivateStorage, foreign_files, health, one_run, scheduled, stopped_during_run, wrong_key
from image_signing import (keys, refused_changed_manifest, refused_moved_tag, refused_other_key, refused_unsigned,
                           signed_pull, signed_push)
from steps import built_version, ensure
from buildlib.releases import ARCHITECTURES, QEMU
from buildlib.version import image_tag


def work():
    return scratch("image")


def storage(work: str) -> PrivateStorage:
    return PrivateStorage(os.path.join(work, "containers"))


def archive() -> str:
    """The image built (scripts/image); its OCI archive."""
    archive = step("build (scripts/image)", ["scripts/image"], cwd=ROOT).strip().splitlines()[-1]
    print(f"   {archive}: {os.path.getsize(archive)} bytes")
    return archive


def registry(work: str) -> Registry:
    return Registry(os.path.join(work, "registry"))


def main() -> int:
    parser = argparse.ArgumentParser()
    arguments(parser)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("image.py needs root (podman, chroot)")
    ensure("podman", "buildah", "runc", "skopeo", "qemu-user-static", "python3-h2", "openssl", "util-linux",
           "docker-registry", "gnupg", "git", "apache2-utils", "nginx")
    version = built_version()
    checks = Runner("image checks", args.stop_first)
    checks.given(version=version, tag=image_tag(version))
    checks.fixture(work)
    checks.fixture(storage, name="container storage")
    checks.check(archive, name="build", after=[storage])
    # The image's contents.
    checks.check(check_index, name="index")
    checks.check(check_configuration, name="configuration", after=[archive])
    checks.check(check_files, name="files", after=[archive])
    checks.check(check_bill_of_materials, name="bill of materials")
    # The container's behaviour.
    checks.check(one_run, after=[archive])
    checks.check(wrong_key, name="a wrong key", after=[archive])
    checks.check(stopped_during_run, name="podman stop during a run ({mode})", mode=list(STOPPED), after=[archive])
    checks.check(scheduled, name="scheduled mode", after=[archive])
    checks.check(health, after=[archive])
    checks.check(foreign_files, name="{arch} files alone", arch=[a for a in ARCHITECTURES if a in QEMU],
                 after=[archive])
    # Publishing signed, to a TLS registry, and the pulls a policy refuses.
    checks.check(registry_certificate, name="registry certificate: a leaf")
    checks.fixture(registry, after=[archive])
    checks.fixture(keys, name="signing keys")
    checks.check(signed_push)
    checks.check(signed_pull, name="signed pull by both tags and digest")
    checks.check(pulling_machine, name="the pulling machine's steps", after=[signed_push])
    for check, name in ((refused_unsigned, "refused: unsigned"), (refused_other_key, "refused: another key"),
                        (refused_moved_tag, "refused: a moved tag"),
                        (refused_changed_manifest, "refused: a changed manifest")):
        checks.check(check, name=name, after=[signed_push])
    status = checks.run()
    if status == 0:
        print("image checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
