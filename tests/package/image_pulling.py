"""The pulling machine's steps of docs/container.md, as image.py checks them: the signatures served over https
by nginx from the docs' own site block, and the docs' block for a machine that pulls (the CA, the key, the
registries.d file and the policy put in place, podman login, the pull) run as root types it, then the archive
loaded under that policy.

What a test machine cannot take as written is replaced, and only that: registry.lan:5000 by the run's registry
(its certificate is for 127.0.0.1), https://registry.lan by the nginx the check starts on a free port,
/etc/containers/ by the machine's own ~/.config/containers/ (which podman reads first, also as root), the
registry's files and /srv/signatures by the run's, and podman login's prompt by --password-stdin."""

import os
import re
import shutil
import socket
import subprocess
import time

from checks import ROOT, StepFailed, note
from image_files import run
from image_registry import Registry, container_block, free_port
from image_signing import documented_policy

NGINX_START_SECONDS = 30


def replaced(text: str, what: str, pairs: list) -> str:
    """TEXT with each (OLD, NEW) of PAIRS replaced; each OLD must be there, or the docs changed under the check."""
    for old, new in pairs:
        if old not in text:
            raise StepFailed(f"docs/container.md's {what} no longer holds {old!r}: {text}")
        text = text.replace(old, new)
    return text


class Signatures:
    """nginx serving the registry's lookaside storage at https://127.0.0.1:PORT/signatures/ by docs/container.md's
    site block, with the registry's certificate; its access log in FOLDER/access.log."""

    def __init__(self, folder: str, registry: Registry):
        self.folder, self.registry, self.process = folder, registry, None

    def __enter__(self) -> "Signatures":
        os.makedirs(self.folder)
        self.port = free_port()
        self.url = f"https://127.0.0.1:{self.port}/signatures"
        site = replaced(container_block("<!-- signatures over https -->", "nginx"), "nginx site", [
            ("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;"),
            ("/etc/docker/registry/", self.registry.folder + "/"),
            ("/srv/signatures/", self.registry.lookaside + "/")])
        self.access = os.path.join(self.folder, "access.log")
        temp = "".join(f"{kind}_temp_path {self.folder}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.folder, "nginx.conf"), "w") as f:
            f.write(f"daemon off;\nuser root;\nworker_processes 1;\npid {self.folder}/nginx.pid;\n"
                    f"error_log {self.folder}/error.log;\nevents {{}}\nhttp {{\naccess_log {self.access};\n"
                    f"{temp}{site}}}\n")
        self.process = subprocess.Popen(["nginx", "-p", self.folder, "-e", f"{self.folder}/error.log",
                                         "-c", os.path.join(self.folder, "nginx.conf")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + NGINX_START_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                with open(os.path.join(self.folder, "error.log")) as f:
                    raise StepFailed(f"nginx did not start on 127.0.0.1:{self.port}: {f.read()[-2000:]}")
            time.sleep(0.2)
        print(f"   nginx: {self.url}/ serves the lookaside storage (TLS, the registry's certificate)", flush=True)
        return self

    def __exit__(self, *exc) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def served(self) -> list:
        """The signature requests nginx answered, as its access log has them (path, status)."""
        if not os.path.exists(self.access):
            return []
        with open(self.access) as f:
            return re.findall(r'"GET (/signatures/\S+) HTTP/[0-9.]+" ([0-9]+)', f.read())


def pulling_machine(work: str, archive: str, tag: str, registry: Registry, keys: dict, signed_push: str) -> None:
    note("the pulling machine's steps of docs/container.md, signatures over https, then the archive loaded")
    digest = signed_push
    machine = os.path.join(work, "pulling-machine")
    if os.path.isdir(machine):
        shutil.rmtree(machine)
    files = os.path.join(machine, "files")
    os.makedirs(files)
    config = os.path.join(machine, ".config/containers")
    with Signatures(os.path.join(machine, "nginx"), registry) as signatures:
        # The four files the docs have the user copy over from the building machine.
        shutil.copy(os.path.join(registry.certs, "ca.crt"), os.path.join(files, "ca.crt"))
        shutil.copy(keys["publisher"].public, os.path.join(files, "zonepoint-images.gpg"))
        with open(os.path.join(files, "registry.lan.yaml"), "w") as f:
            f.write(replaced(container_block("<!-- signatures' place -->", "yaml"), "registries.d file", [
                ("registry.lan:5000", registry.host), ("https://registry.lan/signatures", signatures.url)]))
        with open(os.path.join(files, "policy.json"), "w") as f:
            f.write(documented_policy(registry, os.path.join(config, "zonepoint-images.gpg")))
        block = re.sub(r"\bsudo ", "", container_block("<!-- pulling machine -->"))
        script = replaced(block, "pulling machine's block", [
            ("/etc/containers/", config + "/"), ("registry.lan:5000", registry.host),
            ("podman login ", f"podman login --username {registry.USER} --password-stdin ")])
        env = dict(os.environ, HOME=machine, REGISTRY_AUTH_FILE=os.path.join(machine, "auth.json"))
        with open(env["REGISTRY_AUTH_FILE"], "w") as f:
            f.write('{"auths": {}}\n')  # nobody logged in yet
        # Without the login, the registry refuses whoever pulls.
        installs = "\n".join(line for line in script.splitlines() if line.startswith("install "))
        run(["bash", "-euxc", installs], cwd=files, env=env)
        proc = run(["podman", "pull", f"{registry.repository}:latest"], cwd=files, env=env, check=False)
        words = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else ""
        print(f"   before podman login: exit status {proc.returncode}: {words}", flush=True)
        if proc.returncode == 0 or "authentication required" not in words:
            raise StepFailed(f"a pull before the login was not refused as unauthenticated: {proc.stderr}")
        print("   $ " + script.strip().replace("\n", "\n   $ "), flush=True)
        proc = run(["bash", "-euxc", script], cwd=files, env=env, input=registry.password, check=False)
        if proc.returncode != 0:
            raise StepFailed(f"the pulling machine's block: exit status {proc.returncode}: {proc.stderr[-2000:]}")
        served = signatures.served()
        print(f"   nginx answered: {' '.join(f'{path} {status}' for path, status in served) or 'nothing'}",
              flush=True)
        # podman checks the signature of the manifest it takes, the machine's architecture's, signed with the index.
        read = [path for path, status in served
                if status == "200" and re.fullmatch(r"/signatures/zonepoint@sha256=[0-9a-f]{64}/signature-1", path)]
        if not read:
            raise StepFailed(f"the pull read no signature of {digest}'s over https: {served}")
    # The policy still lets the user load an archive of their own, by the docs' own line.
    with open(os.path.join(ROOT, "docs/container.md")) as f:
        line = re.search(r"podman load -i zonepoint_TAG\.oci\.tar", f.read())
    if not line:
        raise StepFailed("docs/container.md no longer says podman load -i zonepoint_TAG.oci.tar")
    command = line.group(0).replace("zonepoint_TAG.oci.tar", archive).split()
    proc = run(command, cwd=files, env=env, check=False)
    words = (proc.stdout + proc.stderr).strip().splitlines()
    print(f"   {' '.join(command)} under that policy: exit status {proc.returncode}: {words[-1] if words else ''}",
          flush=True)
    if proc.returncode != 0:
        raise StepFailed(f"{' '.join(command)}: exit status {proc.returncode}: {proc.stdout} {proc.stderr}")
