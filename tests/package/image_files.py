"""The image's contents, as image.py checks them: its index and each architecture's configuration,
what each architecture's files are (trixie's packages, one status record each), and its bill of
materials against the status records in the image's layers."""

import functools
import hashlib
import json
import os
import re
import tarfile
import time
import urllib.parse

import checks
from checks import ROOT, StepFailed, note
from buildlib.releases import ARCHITECTURES
from buildlib.version import image_tag


USER = 65532  # the image's user and group
# Every command here keeps its standard output and error apart: the image's must stay clean.
run = functools.partial(checks.run, apart=True, timeout=600)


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


def image_records(archive: str, tag: str) -> dict:
    """Architecture to the (Package, Version, Architecture) of each status record in the layers of its
    image in the OCI archive ARCHIVE (zonepoint:TAG), a later layer's file or whiteout winning."""
    folder = "var/lib/dpkg/status.d/"
    with tarfile.open(archive) as oci:
        def blob(digest: str):
            return oci.extractfile("blobs/" + digest.replace(":", "/", 1))
        top = json.load(oci.extractfile("index.json"))["manifests"]
        index = json.load(blob(next(m["digest"] for m in top if m.get("annotations", {}).get(
            "org.opencontainers.image.ref.name") == f"zonepoint:{tag}")))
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


def check_bill_of_materials(archive: str, tag: str) -> None:
    note("the bill of materials: exactly the packages of the status records in the image's layers")
    path = os.path.join(os.path.dirname(archive), f"zonepoint_{tag}.spdx.json")
    if not os.path.isfile(path):
        raise StepFailed(f"no {path}")
    with open(path) as f:
        doc = json.load(f)
    if doc.get("spdxVersion") != "SPDX-2.3" or doc.get("dataLicense") != "CC0-1.0":
        raise StepFailed(f"not an SPDX 2.3 document: {doc.get('spdxVersion')} {doc.get('dataLicense')}")
    raw = run(["skopeo", "inspect", "--raw", f"oci-archive:{archive}:zonepoint:{tag}"]).stdout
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
    in_image = image_records(archive, tag)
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
