"""A registry for image.py's signing checks: Debian's docker-registry on 127.0.0.1 over TLS, from a CA
made for the run."""

import os
import re
import secrets
import shlex
import shutil
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

from checks import ROOT, StepFailed
from image_files import run


# The registry's checks: Debian's docker-registry on 127.0.0.1 over TLS from a CA made for the run, the image
# published and signed by scripts/image --push, and a consumer whose policy rejects all but what the key signed.
REGISTRY_START_SECONDS = 30


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def container_block(marker: str, language: str = "sh") -> str:
    """The fenced LANGUAGE block that follows the line MARKER in docs/container.md, continued lines joined."""
    with open(os.path.join(ROOT, "docs/container.md")) as f:
        text = f.read()
    m = re.search(rf"^{re.escape(marker)}\n```{language}\n(.*?)^```$", text, re.M | re.S)
    if not m:
        raise StepFailed(f"docs/container.md has no fenced {language} block right after {marker}")
    return m.group(1).replace("\\\n", " ")


def certificate_commands(host: str = "registry.lan") -> list:
    """The openssl commands of docs/container.md that make the CA and the registry's certificate, for HOST
    (an address named as IP:, a name as DNS:)."""
    lines = [line for line in container_block("<!-- registry certificates -->").splitlines()
             if line.startswith("openssl ")]
    if len(lines) != 2:
        raise StepFailed(f"docs/container.md's certificate block holds {len(lines)} openssl commands, not 2")
    kind = "IP" if re.fullmatch(r"[0-9.]+", host) else "DNS"
    return [shlex.split(line.replace("DNS:registry.lan", f"{kind}:{host}").replace("registry.lan", host))
            for line in lines]


def make_certificates(folder: str, host: str = "127.0.0.1") -> None:
    """The CA and the registry's certificate for HOST made by docs/container.md's commands in FOLDER (ca.crt,
    registry.crt, registry.key); the CA also alone in FOLDER/certs/ca.crt, as podman's and skopeo's --cert-dir
    take it."""
    os.makedirs(os.path.join(folder, "certs"), exist_ok=True)
    for command in certificate_commands(host):
        run(command, cwd=folder)
    shutil.copy(os.path.join(folder, "ca.crt"), os.path.join(folder, "certs", "ca.crt"))


class Registry:
    """docker-registry serving FOLDER/storage on 127.0.0.1 over TLS to the user USER alone (whose password
    lives in memory only); its signatures' lookaside storage is FOLDER/lookaside, read and written as file://
    through FOLDER/registries.d. While it runs, REGISTRY_AUTH_FILE names a login of USER's, so that every
    podman and skopeo of the run (scripts/image --push too) is logged in, as the docs have the user do."""

    USER = "me"

    def __init__(self, folder: str):
        self.folder, self.process, self.auth_before = folder, None, None

    def __enter__(self) -> "Registry":
        os.makedirs(self.folder)
        make_certificates(self.folder)
        self.certs = os.path.join(self.folder, "certs")
        self.storage = os.path.join(self.folder, "storage")
        self.port = free_port()
        self.host = f"127.0.0.1:{self.port}"
        self.repository = f"{self.host}/zonepoint"
        with open(os.path.join(self.folder, "config.yml"), "w") as f:
            f.write(f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {self.storage}\n"
                    f"http:\n  addr: {self.host}\n  tls:\n    certificate: {self.folder}/registry.crt\n"
                    f"    key: {self.folder}/registry.key\n"
                    f"auth:\n  htpasswd:\n    realm: zonepoint test\n    path: {self.folder}/htpasswd\n")
        self.password = secrets.token_urlsafe(18)
        run(["htpasswd", "-Bci", os.path.join(self.folder, "htpasswd"), self.USER], input=self.password)
        self.lookaside = os.path.join(self.folder, "lookaside")
        self.registries_d = os.path.join(self.folder, "registries.d")
        os.makedirs(self.registries_d)
        with open(os.path.join(self.registries_d, "zonepoint.yaml"), "w") as f:
            f.write(f"docker:\n  {self.host}:\n    lookaside: file://{self.lookaside}\n")
        self.log = open(os.path.join(self.folder, "registry.log"), "w")
        self.process = subprocess.Popen(["docker-registry", "serve", os.path.join(self.folder, "config.yml")],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        context = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
        deadline = time.monotonic() + REGISTRY_START_SECONDS
        while True:
            try:
                with urllib.request.urlopen(f"https://{self.host}/v2/", context=context, timeout=5) as answer:
                    if answer.status == 200:
                        break
            except urllib.error.HTTPError as e:
                if e.code == 401:  # up, and asking who
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                with open(os.path.join(self.folder, "registry.log")) as f:
                    raise StepFailed(f"docker-registry did not start on {self.host}: {f.read()[-2000:]}")
            time.sleep(0.2)
        self.auth_before = os.environ.get("REGISTRY_AUTH_FILE")
        os.environ["REGISTRY_AUTH_FILE"] = os.path.join(self.folder, "auth.json")
        self.login()
        version = run(["docker-registry", "--version"], check=False).stdout.strip()
        print(f"   {version}: https://{self.host}/ (TLS, a CA of the run's own; a login)", flush=True)
        return self

    def login(self, env: dict = None) -> None:
        """podman login to the registry as USER, in REGISTRY_AUTH_FILE (of ENV, else the run's)."""
        run(["podman", "login", "--cert-dir", self.certs, "--username", self.USER, "--password-stdin", self.host],
            input=self.password, env=env)

    def __exit__(self, *exc) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log.close()
        if self.auth_before is None:
            os.environ.pop("REGISTRY_AUTH_FILE", None)
        else:
            os.environ["REGISTRY_AUTH_FILE"] = self.auth_before

    def blob(self, digest: str) -> str:
        """Where the registry keeps the blob DIGEST (a manifest, a layer) in its storage."""
        algorithm, hexa = digest.split(":", 1)
        return os.path.join(self.storage, "docker/registry/v2/blobs", algorithm, hexa[:2], hexa, "data")

    def signatures(self, repository: str, digest: str) -> str:
        """The lookaside folder of the signatures of the manifest DIGEST in REPOSITORY (registry.repository...)."""
        path = repository[len(self.host) + 1:]
        return os.path.join(self.lookaside, f"{path}@{digest.replace(':', '=', 1)}")


def registry_certificate(work: str) -> None:
    """docs/container.md's certificates, made as written: the registry's is a leaf for its name alone, and a
    certificate that its key signs is refused where the registry's own verifies."""
    folder = os.path.join(work, "certificates")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    make_certificates(folder, "registry.lan")
    extensions = run(["openssl", "x509", "-in", "registry.crt", "-noout", "-ext",
                      "basicConstraints,keyUsage,extendedKeyUsage,subjectAltName"], cwd=folder).stdout
    print("   registry.crt: " + "; ".join(line.strip() for line in extensions.splitlines()), flush=True)
    for wanted in ("CA:FALSE", "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                   "DNS:registry.lan"):
        if wanted not in extensions:
            raise StepFailed(f"registry.crt does not say {wanted}: {extensions}")
    if "Certificate Sign" in extensions:
        raise StepFailed(f"registry.crt may sign certificates: {extensions}")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=bank.example", "-addext", "subjectAltName=DNS:bank.example", "-CA", "registry.crt",
         "-CAkey", "registry.key", "-keyout", "forged.key", "-out", "forged.crt"], cwd=folder)
    for certificate, untrusted, trusted in (("forged.crt", ["-untrusted", "registry.crt"], False),
                                            ("registry.crt", [], True)):
        proc = run(["openssl", "verify", "-CAfile", "ca.crt", *untrusted, certificate], cwd=folder, check=False)
        words = (proc.stdout + proc.stderr).strip().replace("\n", " / ")
        print(f"   openssl verify -CAfile ca.crt {' '.join(untrusted)} {certificate}: exit status "
              f"{proc.returncode}: {words}", flush=True)
        if (proc.returncode == 0) != trusted:
            raise StepFailed(f"{certificate} {'is refused' if trusted else 'verifies'} under ca.crt: {words}")
