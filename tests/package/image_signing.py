"""Publishing signed, as image.py checks it: the image published and signed by scripts/image --push
to the TLS registry, pulled by a consumer whose policy rejects all but what the publisher's key
signed, and the refusals of an unsigned image, another key, a moved tag and a changed manifest."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile

from checks import ROOT, StepFailed, note
from image_files import run
from image_registry import Registry, container_block
from image_runs import PODMAN_RUN
from buildlib.registry import copy_command


class Key:
    """A GnuPG key made for the run in a throwaway GNUPGHOME, FOLDER; its public key exported alone to
    FOLDER.pub. The agent it starts ends with it."""

    def __init__(self, folder: str, name: str):
        self.folder, self.name = folder, name

    def __enter__(self) -> "Key":
        os.makedirs(self.folder, mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=self.folder)
        run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
             f"{self.name} <image-signing@example.invalid>", "ed25519", "sign", "never"], env=self.env)
        listed = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=self.env).stdout
        self.fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listed, re.M).group(1)
        self.public = self.folder + ".pub"
        with open(self.public, "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--export", self.fingerprint], env=self.env,
                                   stdout=subprocess.PIPE, check=True).stdout)
        return self

    def __exit__(self, *exc) -> None:
        run(["gpgconf", "--kill", "all"], env=self.env, check=False)


@contextlib.contextmanager
def keys(work: str):
    """The publisher's key, and another one that the consumer does not know."""
    with Key(os.path.join(work, "gnupg-publisher"), "zonepoint image test") as publisher, \
            Key(os.path.join(work, "gnupg-other"), "someone else") as other:
        print(f"   the publisher's key {publisher.fingerprint}, another {other.fingerprint}", flush=True)
        yield {"publisher": publisher, "other": other}


def documented_policy(registry: Registry, key_path: str) -> str:
    """docs/container.md's policy.json for the registry's zonepoint repository, its key at KEY_PATH."""
    text = container_block("<!-- pulling policy -->", "json")
    for name in ('"registry.lan:5000/zonepoint"', '"keyPath": "/etc/containers/zonepoint-images.gpg"'):
        if name not in text:
            raise StepFailed(f"docs/container.md's policy no longer names {name}: {text}")
    key = '"keyPath": "%s"' % key_path
    return text.replace("registry.lan:5000", registry.host).replace(
        '"keyPath": "/etc/containers/zonepoint-images.gpg"', key)


class Consumer:
    """A machine that pulls from the registry: its policy.json, docs/container.md's, rejects everything but the
    registry's zonepoint repository signed by the publisher's key, and it reads signatures through the
    registry's registries.d.
    Both lie under a HOME of its own (~/.config/containers/), where podman looks first; the policy is also
    named with --signature-policy."""

    def __init__(self, folder: str, registry: Registry, key: Key):
        config = os.path.join(folder, ".config/containers")
        os.makedirs(config)
        shutil.copytree(registry.registries_d, os.path.join(config, "registries.d"))
        self.policy = os.path.join(config, "policy.json")
        with open(self.policy, "w") as f:
            f.write(documented_policy(registry, key.public))
        self.env = dict(os.environ, HOME=folder)
        self.registry = registry

    def pull(self, reference: str) -> subprocess.CompletedProcess:
        return run(["podman", "pull", "--signature-policy", self.policy, "--cert-dir", self.registry.certs,
                    reference], env=self.env, check=False)

    def refuses(self, what: str, reference: str, reason: str) -> str:
        """Pulls REFERENCE, WHAT, and must be refused, podman's words naming REASON; shows and returns them."""
        there = run(["podman", "image", "exists", reference], check=False).returncode == 0
        proc = self.pull(reference)
        words = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else ""
        print(f"   podman pull {reference}\n   -> exit status {proc.returncode}: {words}", flush=True)
        if proc.returncode == 0:
            raise StepFailed(f"{what}: podman pulled {reference}")
        if reason not in words:
            raise StepFailed(f"{what}: podman refused {reference} for another reason: {words}")
        if not there and run(["podman", "image", "exists", reference], check=False).returncode == 0:
            raise StepFailed(f"{what}: {reference} is in the storage after the refusal")
        return words


def publish(registry: Registry, key, reference: str) -> str:
    """scripts/image --push to the registry's REFERENCE (zonepoint:TAG, zonepoint/NAME:TAG), signed by KEY (or
    not, when None): the archive the build step made, the command a user runs; the digest it names."""
    command = ["scripts/image", "--push", f"{registry.host}/{reference}", "--cert-dir", registry.certs,
               "--registries.d", registry.registries_d]
    env = dict(os.environ)
    if key:
        command += ["--sign-by", key.fingerprint]
        env["GNUPGHOME"] = key.folder
    out = run(command, cwd=ROOT, env=env, apart=True).stdout.strip().splitlines()
    print(f"   {out[-1] if out else '(nothing said)'}", flush=True)
    m = re.search(r": (sha256:[0-9a-f]{64})", out[-1] if out else "")
    if not m:
        raise StepFailed(f"scripts/image --push named no digest: {out}")
    return m.group(1)


def signed_push(archive: str, tag: str, registry: Registry, keys: dict) -> str:
    note("publishing: scripts/image --push, the index and its three architectures, signed, as latest and TAG")
    latest = publish(registry, keys["publisher"], "zonepoint:latest")
    digest = publish(registry, keys["publisher"], f"zonepoint:{tag}")
    if latest != digest:
        raise StepFailed(f"latest is {latest} and {tag} is {digest} in the registry, from one archive")
    raw = run(["skopeo", "inspect", "--raw", f"oci-archive:{archive}:zonepoint:{tag}"]).stdout
    if digest != "sha256:" + hashlib.sha256(raw.encode()).hexdigest():
        raise StepFailed(f"the registry holds {digest} under {tag}, not the archive's index")
    served = json.loads(run(["skopeo", "inspect", "--raw", "--cert-dir", registry.certs,
                             f"docker://{registry.repository}:{tag}"]).stdout)
    count = len(served.get("manifests", []))
    if count != 3:
        raise StepFailed(f"the registry serves an index of {count} manifests under {tag}, not 3")
    folder = registry.signatures(registry.repository, digest)
    signatures = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    print(f"   {count} manifests in the index; its signatures: {' '.join(signatures) or 'none'}", flush=True)
    if not signatures:
        raise StepFailed(f"no signature of {digest} in the lookaside storage")
    return digest


def signed_pull(work: str, version: str, tag: str, registry: Registry, keys: dict, signed_push: str) -> None:
    digest = signed_push  # what the push named
    note("the signed image pulls by both tags and by digest under a policy that rejects by default, and runs")
    consumer = consumer_of(work, registry, keys)
    pulled = []
    for reference in (f"{registry.repository}:latest", f"{registry.repository}:{tag}",
                      f"{registry.repository}@{digest}"):
        proc = consumer.pull(reference)
        if proc.returncode != 0:
            raise StepFailed(f"podman pull {reference}: exit status {proc.returncode}: {proc.stderr.strip()}")
        print(f"   podman pull {reference}: {proc.stdout.strip()}", flush=True)
        pulled.append(proc.stdout.strip())
    if len(set(pulled)) != 1:
        raise StepFailed(f"the tags and the digest gave several images: {' '.join(pulled)}")
    reference = f"{registry.repository}@{digest}"
    ran = run([*PODMAN_RUN, "--rm", reference, "--version"], check=False)
    print(f"   podman run {reference} --version: {ran.stdout.strip()}", flush=True)
    if ran.returncode != 0 or f"zonepoint {version}" not in ran.stdout:
        raise StepFailed(f"{reference} --version: exit status {ran.returncode}: {ran.stdout} {ran.stderr}")


def consumer_of(work: str, registry: Registry, keys: dict) -> Consumer:
    folder = os.path.join(work, "consumer")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    return Consumer(folder, registry, keys["publisher"])


# Each refused image lies in a repository of its own under zonepoint/, which the policy's scope covers: no
# signature of another check's lies beside it.
def refused_unsigned(work: str, tag: str, registry: Registry, keys: dict) -> None:
    note("refused: an image in the repository that nobody signed")
    publish(registry, None, f"zonepoint/unsigned:{tag}")
    consumer_of(work, registry, keys).refuses("unsigned", f"{registry.repository}/unsigned:{tag}",
                                              "A signature was required")


def refused_other_key(work: str, tag: str, registry: Registry, keys: dict) -> None:
    note("refused: an image signed by a key the policy does not name")
    publish(registry, keys["other"], f"zonepoint/other-key:{tag}")
    consumer_of(work, registry, keys).refuses("another key", f"{registry.repository}/other-key:{tag}",
                                              "Invalid GPG signature")


def refused_moved_tag(work: str, archive: str, tag: str, registry: Registry, keys: dict) -> None:
    note("refused: a signed tag moved to another manifest, the signature beside it naming the one it was")
    repository = f"{registry.repository}/moved"
    signed = publish(registry, keys["publisher"], f"zonepoint/moved:{tag}")
    # Another manifest under the tag, one nobody signed (arm64's image alone, as a Docker schema 2 manifest:
    # each architecture's OCI manifest is signed with the index), and the tag's signatures copied beside it.
    with tempfile.TemporaryDirectory(dir=work) as folder:
        command = copy_command(f"oci-archive:{archive}:zonepoint:{tag}", f"{repository}:{tag}",
                               cert_dir=registry.certs, digest_file=os.path.join(folder, "digest"),
                               every_architecture=False)
        run([command[0], "--override-arch", "arm64", "--override-variant", "v8", *command[1:-1], "--format", "v2s2",
             command[-1]])
        with open(os.path.join(folder, "digest")) as f:
            moved = f.read().strip()
    print(f"   the tag moved from {signed} to {moved}", flush=True)
    if moved == signed or os.path.exists(registry.signatures(repository, moved)):
        raise StepFailed(f"the tag's new manifest {moved} is signed already")
    shutil.copytree(registry.signatures(repository, signed), registry.signatures(repository, moved))
    consumer_of(work, registry, keys).refuses("a moved tag", f"{repository}:{tag}", "does not match")


def refused_changed_manifest(work: str, archive: str, tag: str, registry: Registry, keys: dict) -> None:
    note("refused: a signed manifest changed in the registry's storage")
    repository = f"{registry.repository}/changed"
    # amd64's image alone as a Docker schema 2 manifest, signed: a blob of the registry's that no other check's
    # image holds (blobs are shared between repositories).
    with tempfile.TemporaryDirectory(dir=work) as folder:
        publisher = keys["publisher"]
        command = copy_command(f"oci-archive:{archive}:zonepoint:{tag}", f"{repository}:{tag}",
                               cert_dir=registry.certs, registries_d=registry.registries_d,
                               sign_by=publisher.fingerprint, digest_file=os.path.join(folder, "digest"),
                               every_architecture=False)
        run([*command[:-1], "--format", "v2s2", command[-1]], env=dict(os.environ, GNUPGHOME=publisher.folder))
        with open(os.path.join(folder, "digest")) as f:
            digest = f.read().strip()
    consumer = consumer_of(work, registry, keys)
    if consumer.pull(f"{repository}:{tag}").returncode != 0:
        raise StepFailed("the signed image did not pull before the change")
    path = registry.blob(digest)
    with open(path) as f:
        manifest = json.load(f)
    manifest["annotations"] = {**manifest.get("annotations", {}), "org.opencontainers.image.title": "changed"}
    with open(path, "w") as f:
        json.dump(manifest, f)
    print(f"   {os.path.relpath(path, registry.storage)}: an annotation added", flush=True)
    consumer.refuses("a changed manifest, by tag", f"{repository}:{tag}", "A signature was required")
    consumer.refuses("a changed manifest, by digest", f"{repository}@{digest}", "does not match")
