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
of every check, its verdict and its time ends the run.
"""

import argparse
import contextlib
import functools
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import ROOT, MockWorld, Runner, StepFailed, arguments, note, scratch, step  # noqa: E402
from steps import built_version, ensure  # noqa: E402
from buildlib.containers import private_container_storage  # noqa: E402
from buildlib.host import Failed  # noqa: E402
from buildlib.registry import copy_command  # noqa: E402
from buildlib.releases import ARCHITECTURES, QEMU  # noqa: E402
from buildlib.version import image_tag  # noqa: E402

USER = 65532  # the image's user and group
# podman on this kind of machine: runc (crun refuses its cgroups) and explicit limits.
PODMAN_RUN = ["podman", "run", "--pull=never", "--runtime", "runc", "--ulimit", "nofile=1024:1024",
              "--ulimit", "nproc=1024:1024", "--network=host"]
# Every command here keeps its standard output and error apart: the image's must stay clean.
run = functools.partial(checks.run, apart=True, timeout=600)


class PrivateStorage:
    """podman and buildah use a container storage under FOLDER, and their state beside it; at the
    end, only ever this storage's containers and images are removed."""

    def __init__(self, folder: str):
        self.folder = folder
        self.names = []  # the containers this run names

    def __enter__(self) -> "PrivateStorage":
        self.before = {name: os.environ.get(name) for name in ("CONTAINERS_STORAGE_CONF", "CONTAINERS_CONF")}
        try:
            private_container_storage(self.folder)
        except Failed as e:
            raise StepFailed(e.why) from e
        return self

    def __exit__(self, *exc) -> None:
        for name in self.names:
            run(["podman", "rm", "-f", name], check=False)
        if os.environ.get("CONTAINERS_STORAGE_CONF") == os.path.join(self.folder, "storage.conf"):
            run(["podman", "rm", "-af"], check=False)
            run(["buildah", "rm", "--all"], check=False)
            run(["podman", "rmi", "-af"], check=False)
        for name, value in self.before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    def name_for(self, mode: str) -> str:
        self.names.append(f"zonepoint-test-{mode}-{os.getpid()}-{len(self.names)}")
        return self.names[-1]


class World(MockWorld):
    """The mock world, with podman's arguments for a run against it."""

    def __init__(self, work: str, *options: str):
        shutil.rmtree(os.path.join(work, "state"), ignore_errors=True)
        super().__init__(os.path.join(work, "state"), *options)

    def __enter__(self) -> "World":
        super().__enter__()
        self.env = os.path.join(self.state, "env.json")
        os.chown(self.env, USER, USER)
        os.chmod(self.env, 0o400)
        # With a .env of its own (peer), or with the world's (world).
        self.peer = ["-v", f"{self.state}/ca.pem:/config/ca.pem:ro", "-e", "SSL_CERT_FILE=/config/ca.pem",
                     "-e", f"HTTPS_PROXY=http://127.0.0.1:{self.port}"]
        self.world = [*self.peer, "-v", f"{self.env}:/config/.env:ro"]
        return self


def no_secret_in(world: MockWorld, *texts: str) -> None:
    if any(key in text for key in world.keys for text in texts):
        raise StepFailed("a key was printed")


def show(*texts: str) -> None:
    for text in texts:
        if text.strip():
            print("   " + "\n   ".join(text.rstrip("\n").splitlines()), flush=True)


def stop_and_expect(name: str, status: int) -> None:
    """podman stop sends SIGTERM, then SIGKILL after the grace period: 137 means the signal was lost."""
    started = time.monotonic()
    run(["podman", "stop", "-t", "10", name])
    code = run(["podman", "inspect", "--format", "{{.State.ExitCode}}", name]).stdout.strip()
    print(f"   podman stop: {(time.monotonic() - started) * 1000:.0f} ms, exit status {code}", flush=True)
    if code != str(status):
        raise StepFailed(f"exit status {code} after podman stop, not {status}")


def build() -> str:
    archive = step("build (scripts/image)", ["scripts/image"], cwd=ROOT).strip().splitlines()[-1]
    print(f"   {archive}: {os.path.getsize(archive)} bytes")
    return archive


def check_index(archive: str, tag: str) -> None:
    note("index: one manifest per architecture")
    index = json.loads(run(["skopeo", "inspect", "--raw", f"oci-archive:{archive}:zonepoint:{tag}"]).stdout)
    platforms = " ".join(sorted(m["platform"]["architecture"] + ("/" + m["platform"]["variant"]
                                                                  if m["platform"].get("variant") else "")
                                for m in index["manifests"]))
    print("   " + platforms)
    if platforms != "amd64 arm/v7 arm64/v8":
        raise StepFailed(f"unexpected platforms: {platforms}")


def check_configuration(version: str) -> None:
    note("each architecture's configuration")
    for arch in ARCHITECTURES:
        image = f"localhost/zonepoint:{image_tag(version)}-{arch}"
        inspected = json.loads(run(["podman", "image", "inspect", image, "--format", "json"]).stdout)[0]
        config = inspected["Config"]
        label = (config.get("Labels") or {}).get("org.opencontainers.image.version")
        if label != version:
            raise StepFailed(f"{arch}: labelled version {label}, not {version}")
        if config.get("User") != f"{USER}:{USER}":
            raise StepFailed(f"{arch}: runs as {config.get('User')}")
        if config.get("WorkingDir") != "/config":
            raise StepFailed(f"{arch}: working directory")
        if config.get("Entrypoint") != ["/usr/bin/zonepoint-container"]:
            raise StepFailed(f"{arch}: entrypoint {json.dumps(config.get('Entrypoint'), separators=(',', ':'))}")
        files = sum(len(names) for _, _, names in os.walk(os.path.join(ROOT, "build/image", arch, "root")))
        print(f"   {arch}: {inspected['Size']} bytes, {files} files")
    if run(["podman", "image", "exists", "zonepoint:latest"], check=False).returncode != 0:
        raise StepFailed("no zonepoint:latest")


def check_files(version: str) -> None:
    note("what each architecture's files are: trixie's packages, one status record each")
    for arch in ARCHITECTURES:
        img = os.path.join(ROOT, "build/image", arch, "root")
        records = os.path.join(img, "var/lib/dpkg/status.d")
        if not os.path.isdir(records):
            raise StepFailed(f"{arch}: no {records}")
        print(f"   {arch}: {' '.join(sorted(os.listdir(records)))}")
        fields = {}
        for pkg in ("zonepoint", "libc6", "libcurl4t64", "libssl3t64", "ca-certificates", "tzdata", "tzdata-legacy"):
            path = os.path.join(records, pkg)
            if not os.path.isfile(path):
                raise StepFailed(f"{arch}: no status record for {pkg}")
            with open(path) as f:
                fields[pkg] = dict(re.findall(r"^([A-Za-z-]+): (.+)$", f.read(), re.M))
            for field in ("Package", "Status", "Version", "Architecture", "Source"):
                if field not in fields[pkg]:
                    raise StepFailed(f"{arch}: the record of {pkg} has no {field}")
        if not fields["libc6"]["Version"].startswith("2.41-"):
            raise StepFailed(f"{arch}: libc6 is not trixie's: {fields['libc6']['Version']}")
        if fields["libcurl4t64"]["Architecture"] != arch:
            raise StepFailed(f"{arch}: libcurl4t64 is not for {arch}")
        if fields["zonepoint"]["Version"] != f"{version}-1~deb13":
            raise StepFailed(f"{arch}: zonepoint is not the trixie build")
        for zone in ("Europe/Berlin", "US/Eastern"):  # a zone, and a name kept only for old settings
            if not os.path.isfile(os.path.join(img, "usr/share/zoneinfo", zone)):
                raise StepFailed(f"{arch}: no time zone {zone}")
        # Modes are the files' own, whatever the builder's umask: the image's user enters /config.
        modes = " ".join(f"{os.stat(os.path.join(img, p)).st_mode & 0o7777:o} /{p}"
                         for p in ("config", "usr/bin", "etc", "etc/passwd", "usr/bin/zonepoint", "tmp"))
        if modes != "755 /config 755 /usr/bin 755 /etc 644 /etc/passwd 755 /usr/bin/zonepoint 1777 /tmp":
            raise StepFailed(f"{arch}: modes {modes}")


# The OCI platform (architecture, variant) of each Debian architecture's image in the index.
PLATFORMS = {"amd64": ("amd64", ""), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}


def record_of(text: str) -> tuple:
    """(Package, Version, Architecture) of the status record TEXT."""
    found = dict(re.findall(r"^(Package|Version|Architecture): (\S+)$", text, re.M))
    return found.get("Package"), found.get("Version"), found.get("Architecture")


def image_records(archive: str, version: str) -> dict:
    """Architecture to the (Package, Version, Architecture) of each status record in the layers of its
    image in the OCI archive ARCHIVE (zonepoint:VERSION), a later layer's file or whiteout winning."""
    folder = "var/lib/dpkg/status.d/"
    with tarfile.open(archive) as oci:
        def blob(digest: str):
            return oci.extractfile("blobs/" + digest.replace(":", "/", 1))
        top = json.load(oci.extractfile("index.json"))["manifests"]
        index = json.load(blob(next(m["digest"] for m in top if m.get("annotations", {}).get(
            "org.opencontainers.image.ref.name") == f"zonepoint:{version}")))
        found = {}
        for entry in index["manifests"]:
            arch = next(a for a, p in PLATFORMS.items() if p == (entry["platform"]["architecture"],
                                                                 entry["platform"].get("variant", "")))
            texts = {}
            for layer in json.load(blob(entry["digest"]))["layers"]:
                with tarfile.open(fileobj=blob(layer["digest"]), mode="r:*") as files:
                    for member in files:
                        path = member.name.removeprefix("./")
                        name = path[len(folder):]
                        if not path.startswith(folder) or "/" in name or not name:
                            continue
                        if name.startswith(".wh."):
                            texts.pop(name[len(".wh."):], None)
                        elif member.isfile():
                            texts[name] = files.extractfile(member).read().decode("utf-8", "replace")
            found[arch] = {record_of(text) for text in texts.values()}
    return found


def purl_of(package: dict) -> tuple:
    """(name, version, architecture) of an SPDX package's Debian purl; None without one."""
    refs = [r["referenceLocator"] for r in package.get("externalRefs", []) if r.get("referenceType") == "purl"]
    m = re.fullmatch(r"pkg:deb/debian/([^@]+)@([^?]+)\?arch=([^&]+)&distro=debian-13", refs[0]) if refs else None
    return tuple(urllib.parse.unquote(g) for g in m.groups()) if m else None


def check_bill_of_materials(archive: str, version: str) -> None:
    note("the bill of materials: exactly the packages of the status records in the image's layers")
    path = os.path.join(os.path.dirname(archive), f"zonepoint_{version}.spdx.json")
    if not os.path.isfile(path):
        raise StepFailed(f"no {path}")
    with open(path) as f:
        doc = json.load(f)
    if doc.get("spdxVersion") != "SPDX-2.3" or doc.get("dataLicense") != "CC0-1.0":
        raise StepFailed(f"not an SPDX 2.3 document: {doc.get('spdxVersion')} {doc.get('dataLicense')}")
    raw = run(["skopeo", "inspect", "--raw", f"oci-archive:{archive}:zonepoint:{version}"]).stdout
    digest = hashlib.sha256(raw.encode()).hexdigest()
    if not doc.get("documentNamespace", "").endswith(digest):
        raise StepFailed(f"its namespace {doc.get('documentNamespace')} does not name the index sha256:{digest}")
    epoch = int(run(["git", "log", "-1", "--format=%ct"], cwd=ROOT).stdout)
    dated = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", epoch))))
    if doc["creationInfo"]["created"] != dated:
        raise StepFailed(f"dated {doc['creationInfo']['created']}, not the commit's {dated}")
    packages = {p["SPDXID"]: p for p in doc["packages"]}
    holds = {}
    for rel in doc.get("relationships", []):
        if rel["relationshipType"] == "CONTAINS":
            holds.setdefault(rel["spdxElementId"], []).append(rel["relatedSpdxElement"])
    images = {purl_arch: i for i in holds.get("SPDXRef-Image", [])
              for purl_arch in re.findall(r"[?&]arch=([a-z0-9]+)",
                                          packages[i]["externalRefs"][0]["referenceLocator"])}
    in_image = image_records(archive, version)
    for arch in ARCHITECTURES:
        wanted = in_image.get(arch, set())
        if not wanted:
            raise StepFailed(f"{arch}: the image holds no status record")
        if arch not in images:
            raise StepFailed(f"{arch}: the document holds no image for it")
        named = [purl_of(packages[i]) for i in holds.get(images[arch], [])]
        print(f"   {arch}: {len(named)} packages in the document, {len(wanted)} status records")
        if None in named:
            raise StepFailed(f"{arch}: a package without a Debian purl")
        if len(set(named)) != len(named) or set(named) != wanted:
            raise StepFailed(f"{arch}: the document names {sorted(set(named) - wanted)} beyond the records and"
                             f" lacks {sorted(wanted - set(named))}; {len(named) - len(set(named))} twice")
    described = [p for p in doc["packages"] if not any(p["SPDXID"] in held for held in holds.values())]
    if [p["SPDXID"] for p in described] != ["SPDXRef-Image"]:
        raise StepFailed(f"packages that no image holds: {[p['SPDXID'] for p in described]}")


def one_run(work: str) -> None:
    note("one run")
    with World(work) as world:
        proc = run([*PODMAN_RUN, "--rm", *world.world, "zonepoint:latest"], check=False)
        show(proc.stdout)
        if proc.stderr:
            raise StepFailed(f"the run wrote to stderr: {proc.stderr.strip()}")
        for line in ("UPDATED example.com", "UPDATED home.example.com"):
            if line not in proc.stdout.splitlines():
                raise StepFailed(f"no line '{line}'")
        if world.stale_left():
            raise StepFailed("stale records left")
        no_secret_in(world, proc.stdout, proc.stderr)


def wrong_key_env(world: World, work: str) -> str:
    """A copy of the world's .env with a wrong secret key, readable by the image's user."""
    with open(world.env) as f:
        wrong = dict(json.load(f), secretapikey="wrong")
    path = os.path.join(work, "wrong.json")
    with open(path, "w") as f:
        json.dump(wrong, f)
    os.chown(path, USER, USER)
    return path


def wrong_key(work: str) -> None:
    note("a wrong key: exit status 1")
    with World(work) as world:
        wrong_env = wrong_key_env(world, work)
        proc = run([*PODMAN_RUN, "--rm", *world.peer, "-v", f"{wrong_env}:/config/.env:ro", "zonepoint:latest"],
                   check=False)
        show(proc.stderr)
        if proc.returncode != 1:
            raise StepFailed(f"exit status {proc.returncode}, not 1")
        if "Invalid API key" not in proc.stderr:
            raise StepFailed("no 'Invalid API key' in the report")
        no_secret_in(world, proc.stdout, proc.stderr)


def stopped_during_run(work: str, storage: PrivateStorage, mode: str, args: list, expected: int) -> None:
    note(f"podman stop during a run ({mode})")
    with World(work, "--stall-address") as world:
        name = storage.name_for(mode)
        run([*PODMAN_RUN, "-d", "--name", name, *world.world, "zonepoint:latest", *args])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and world.requests_to("^/$") < 1:
            time.sleep(0.1)
        if world.requests_to("^/$") < 1:
            raise StepFailed(f"{mode}: the run did not reach the address service")
        print(f"   {mode}: the run is waiting for the address service")
        stop_and_expect(name, expected)
        run(["podman", "rm", name])


def scheduled(work: str, storage: PrivateStorage) -> None:
    note("scheduled mode: every 2s, the first run failing; then podman stop between runs")
    with World(work, "--fail-first", "1") as world:
        name = storage.name_for("every")
        run([*PODMAN_RUN, "-d", "--name", name, *world.world, "zonepoint:latest", "every", "2s"])
        # Three runs (five retrieves) take about 4 s; at most 20 s are given, by the clock, so that
        # a slower schedule shows as fewer runs however busy the machine is.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and world.requests_to("/retrieve/") < 5:
            time.sleep(0.1)
        logs = run(["podman", "logs", name])
        stop_and_expect(name, 0)
        show(logs.stdout, logs.stderr)
        out = logs.stdout.splitlines()
        if sum(line.startswith("SERVER IP: ") for line in out) < 3:
            raise StepFailed("fewer than three runs")
        if "Response failed with status code: 500" not in logs.stderr:
            raise StepFailed("the first run did not fail")
        if "UPDATED example.com" not in out:
            raise StepFailed("the next run did not update")
        if "example.com is up to date" not in out:
            raise StepFailed("the run after it did not find it done")
        no_secret_in(world, logs.stdout, logs.stderr)
        run(["podman", "rm", name])


def compose_health_check() -> tuple:
    """The health check of container/compose.yaml: its command, as podman's --health-cmd takes it
    (a JSON array: the image has no shell), and how many failures make the container unhealthy."""
    with open(os.path.join(ROOT, "container/compose.yaml")) as f:
        compose = f.read()
    found, retries = re.search(r"^ *test: (\[.*\])$", compose, re.M), re.search(r"^ *retries: (\d+)$", compose, re.M)
    if not found or not retries:
        raise StepFailed("container/compose.yaml has no healthcheck test and retries")
    command = json.loads(found.group(1))
    if command[:1] != ["CMD"]:
        raise StepFailed(f"the compose healthcheck is not run without a shell: {found.group(1)}")
    return json.dumps(command[1:]), retries.group(1)


def health(work: str, storage: PrivateStorage) -> None:
    note("health: compose's healthcheck, healthy after a good run and unhealthy after a failing one")
    command, retries = compose_health_check()
    print(f"   --health-cmd '{command}' --health-retries {retries}")
    with World(work) as world:
        wrong_env = wrong_key_env(world, work)
        # The good run read-only, as compose runs it (podman then gives /tmp a tmpfs), the failing
        # one on the image's own /tmp.
        for case, env, options, healthy in (("a good run", world.env, ["--read-only"], True),
                                            ("a wrong key", wrong_env, [], False)):
            name = storage.name_for("health")
            run([*PODMAN_RUN, "-d", "--name", name, *options, "--health-cmd", command, "--health-retries", retries,
                 "--health-interval", "disable",
                 *world.peer, "-v", f"{env}:/config/.env:ro", "zonepoint:latest", "every", "1h"])
            # The run takes a second or two; the record comes at its end.
            deadline, said = time.monotonic() + 60, ""
            while time.monotonic() < deadline:
                said = run(["podman", "exec", name, *json.loads(command)], check=False).stdout
                if "no run has ended yet" not in said:
                    break
                time.sleep(0.2)
            checked = run(["podman", "healthcheck", "run", name], check=False)
            state = run(["podman", "inspect", "--format", "{{.State.Health.Status}}", name]).stdout.strip()
            logs = run(["podman", "logs", name])
            print(f"   {case}: podman healthcheck run: exit status {checked.returncode}"
                  f" {checked.stdout.strip()}; podman inspect: {state}")
            show(said)
            no_secret_in(world, said, logs.stdout, logs.stderr)
            stop_and_expect(name, 0)
            run(["podman", "rm", name])
            if "no run has ended yet" in said:
                raise StepFailed(f"{case}: no run recorded within 60 s")
            if (checked.returncode == 0) != healthy or state != ("healthy" if healthy else "unhealthy"):
                raise StepFailed(f"{case}: {state} (podman healthcheck run: {checked.returncode}), not "
                                 f"{'healthy' if healthy else 'unhealthy'}")
            # The run's output reached the log, and the record ends with what it said last there:
            # its last progress line, or its failure report.
            if healthy != ("UPDATED home.example.com" in logs.stdout.splitlines()) or \
                    healthy == ("Invalid API key" in logs.stderr):
                raise StepFailed(f"{case}: the run's output did not reach the log")
            last = (logs.stdout if healthy else logs.stderr).splitlines()[-1]
            if f"last line: {last}" not in said.splitlines():
                raise StepFailed(f"{case}: the record's last line is not the run's: {last}")


# Runs the program as the image's user in /config of a chroot (chroot(1) would leave it in /).
JAILED = """import os, sys
os.chroot(sys.argv[1]); os.chdir("/config"); os.setgroups([]); os.setgid(65532); os.setuid(65532)
os.execve("/qemu", ["/qemu", "/usr/bin/zonepoint"], {"HTTPS_PROXY": sys.argv[2], "SSL_CERT_FILE": "/config/ca.pem"})
"""


@contextlib.contextmanager
def jail(work: str, arch: str):
    """A copy of ARCH's files with nothing beside them but its emulator."""
    folder = os.path.join(work, f"jail-{arch}")
    try:
        run(["cp", "-a", os.path.join(ROOT, "build/image", arch, "root"), folder])
        shutil.copy(shutil.which(QEMU[arch]), os.path.join(folder, "qemu"))
        yield folder
    finally:
        checks.remove_tree(folder)


def foreign_files(work: str, arch: str) -> None:
    note(f"{arch}'s files alone, under qemu-user")
    with World(work) as world, jail(work, arch) as root:
        shutil.copy(os.path.join(world.state, "ca.pem"), os.path.join(root, "config/ca.pem"))
        shutil.copy(world.env, os.path.join(root, "config/.env"))
        os.chown(os.path.join(root, "config/.env"), USER, USER)
        proc = run([sys.executable, "-c", JAILED, root, f"http://127.0.0.1:{world.port}"], check=False)
        show(proc.stdout, proc.stderr)
        if proc.returncode != 0:
            raise StepFailed(f"{arch}: the run ended with status {proc.returncode}")
        if "UPDATED home.example.com" not in proc.stdout.splitlines():
            raise StepFailed(f"{arch}: no update")
        if world.stale_left():
            raise StepFailed(f"{arch}: stale records left")
        status = run(["chroot", root, "/qemu", "/usr/bin/zonepoint-container", "every", "5x"], check=False).returncode
        if status != 2:
            raise StepFailed(f"{arch}: entry point answered {status} to a bad interval")
        print(f"   {arch}: the entry point answers 2 to a bad interval")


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
def signing_keys(work: str):
    """The publisher's key, and another one that the consumer does not know."""
    with Key(os.path.join(work, "gnupg-publisher"), "zonepoint image test") as publisher, \
            Key(os.path.join(work, "gnupg-other"), "someone else") as other:
        print(f"   the publisher's key {publisher.fingerprint}, another {other.fingerprint}", flush=True)
        yield {"publisher": publisher, "other": other}


class Consumer:
    """A machine that pulls from the registry: its policy.json rejects everything but the registry's zonepoint
    repository signed by the publisher's key, and it reads signatures through the registry's registries.d.
    Both lie under a HOME of its own (~/.config/containers/), where podman looks first; the policy is also
    named with --signature-policy."""

    def __init__(self, folder: str, registry: Registry, key: Key):
        config = os.path.join(folder, ".config/containers")
        os.makedirs(config)
        shutil.copytree(registry.registries_d, os.path.join(config, "registries.d"))
        self.policy = os.path.join(config, "policy.json")
        with open(self.policy, "w") as f:
            json.dump({"default": [{"type": "reject"}],
                       "transports": {"docker": {registry.repository: [
                           {"type": "signedBy", "keyType": "GPGKeys", "keyPath": key.public}]}}}, f, indent=2)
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
    note("publishing: scripts/image --push, the index and its three architectures, signed")
    digest = publish(registry, keys["publisher"], f"zonepoint:{tag}")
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


def signed_pull(work: str, version: str, tag: str, registry: Registry, keys: dict, digest: str) -> None:
    note("the signed image pulls by tag and by digest under a policy that rejects by default, and runs")
    consumer = consumer_of(work, registry, keys)
    pulled = []
    for reference in (f"{registry.repository}:{tag}", f"{registry.repository}@{digest}"):
        proc = consumer.pull(reference)
        if proc.returncode != 0:
            raise StepFailed(f"podman pull {reference}: exit status {proc.returncode}: {proc.stderr.strip()}")
        print(f"   podman pull {reference}: {proc.stdout.strip()}", flush=True)
        pulled.append(proc.stdout.strip())
    if pulled[0] != pulled[1]:
        raise StepFailed(f"the tag and the digest gave two images: {' '.join(pulled)}")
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


def main() -> int:
    parser = argparse.ArgumentParser()
    arguments(parser)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("image.py needs root (podman, chroot)")
    ensure("podman", "buildah", "runc", "skopeo", "qemu-user-static", "python3-h2", "openssl", "util-linux",
           "docker-registry", "gnupg")
    version = built_version()
    checks = Runner("image checks", args.stop_first)
    checks.fixture("work", lambda: scratch("image"))
    checks.fixture("container storage", lambda work: PrivateStorage(os.path.join(work, "containers")), "work")
    checks.check("build", build, after=["container storage"])
    checks.check("index", lambda archive: check_index(archive, image_tag(version)), "build")
    checks.check("configuration", lambda: check_configuration(version), after=["build"])
    checks.check("files", lambda: check_files(version), after=["build"])
    checks.check("bill of materials", lambda archive: check_bill_of_materials(archive, image_tag(version)), "build")
    checks.check("one run", one_run, "work", after=["build"])
    checks.check("a wrong key", wrong_key, "work", after=["build"])
    for mode, mode_args, expected in (("once", [], 143), ("every", ["every", "1h"], 0)):
        checks.check(f"podman stop during a run ({mode})",
                     lambda work, storage, m=mode, a=mode_args, e=expected:
                     stopped_during_run(work, storage, m, a, e), "work", "container storage", after=["build"])
    checks.check("scheduled mode", scheduled, "work", "container storage", after=["build"])
    checks.check("health", health, "work", "container storage", after=["build"])
    for arch in ARCHITECTURES:
        if arch in QEMU:
            checks.check(f"{arch} files alone", lambda work, arch=arch: foreign_files(work, arch), "work",
                         after=["build"])
    checks.fixture("registry", lambda work: Registry(os.path.join(work, "registry")), "work", after=["build"])
    checks.fixture("signing keys", signing_keys, "work")
    tag = image_tag(version)
    checks.check("signed push", lambda archive, registry, keys: signed_push(archive, tag, registry, keys),
                 "build", "registry", "signing keys")
    checks.check("signed pull by tag and digest",
                 lambda work, registry, keys, digest: signed_pull(work, version, tag, registry, keys, digest),
                 "work", "registry", "signing keys", "signed push")
    checks.check("refused: unsigned", lambda work, registry, keys: refused_unsigned(work, tag, registry, keys),
                 "work", "registry", "signing keys", after=["signed push"])
    checks.check("refused: another key", lambda work, registry, keys: refused_other_key(work, tag, registry, keys),
                 "work", "registry", "signing keys", after=["signed push"])
    checks.check("refused: a moved tag",
                 lambda work, archive, registry, keys: refused_moved_tag(work, archive, tag, registry, keys),
                 "work", "build", "registry", "signing keys", after=["signed push"])
    checks.check("refused: a changed manifest",
                 lambda work, archive, registry, keys: refused_changed_manifest(work, archive, tag, registry, keys),
                 "work", "build", "registry", "signing keys", after=["signed push"])
    status = checks.run()
    if status == 0:
        print("image checks passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
