"""A registry for image.py's signing checks: Debian's docker-registry on 127.0.0.1 over TLS, from a CA
made for the run."""

import os
import socket
import ssl
import subprocess
import time
import urllib.request

from checks import StepFailed
from image_files import run


# The registry's checks: Debian's docker-registry on 127.0.0.1 over TLS from a CA made for the run, the image
# published and signed by scripts/image --push, and a consumer whose policy rejects all but what the key signed.
REGISTRY_START_SECONDS = 30


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder: str) -> None:
    """A CA for the run, and the registry's certificate for 127.0.0.1 signed by it; the CA alone in
    FOLDER/certs/ca.crt, as podman's and skopeo's --cert-dir take it."""
    os.makedirs(os.path.join(folder, "certs"))
    openssl = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-days", "2"]
    run([*openssl, "-subj", "/CN=zonepoint test registry CA", "-keyout", f"{folder}/ca.key",
         "-out", f"{folder}/certs/ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"])
    run([*openssl, "-subj", "/CN=127.0.0.1", "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.crt",
         "-CA", f"{folder}/certs/ca.crt", "-CAkey", f"{folder}/ca.key",
         "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "extendedKeyUsage=serverAuth"])


class Registry:
    """docker-registry serving FOLDER/storage on 127.0.0.1 over TLS; its signatures' lookaside storage is
    FOLDER/lookaside, read and written as file:// through FOLDER/registries.d."""

    def __init__(self, folder: str):
        self.folder, self.process = folder, None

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
                    f"http:\n  addr: {self.host}\n  tls:\n    certificate: {self.folder}/server.crt\n"
                    f"    key: {self.folder}/server.key\n")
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
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                with open(os.path.join(self.folder, "registry.log")) as f:
                    raise StepFailed(f"docker-registry did not start on {self.host}: {f.read()[-2000:]}")
            time.sleep(0.2)
        version = run(["docker-registry", "--version"], check=False).stdout.strip()
        print(f"   {version}: https://{self.host}/ (TLS, a CA of the run's own)", flush=True)
        return self

    def __exit__(self, *exc) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log.close()

    def blob(self, digest: str) -> str:
        """Where the registry keeps the blob DIGEST (a manifest, a layer) in its storage."""
        algorithm, hexa = digest.split(":", 1)
        return os.path.join(self.storage, "docker/registry/v2/blobs", algorithm, hexa[:2], hexa, "data")

    def signatures(self, repository: str, digest: str) -> str:
        """The lookaside folder of the signatures of the manifest DIGEST in REPOSITORY (registry.repository...)."""
        path = repository[len(self.host) + 1:]
        return os.path.join(self.lookaside, f"{path}@{digest.replace(':', '=', 1)}")
