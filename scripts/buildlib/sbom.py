"""The image's bill of materials: an SPDX 2.3 JSON document naming every Debian package of the image, one per
status record of each architecture's root (/var/lib/dpkg/status.d/), with a purl that scanners match against
Debian's advisories. The same image gives the same bytes: it is dated by SOURCE_DATE_EPOCH, named after the
image index's digest, and its packages are sorted."""

import datetime
import json
import os
import re
import tarfile
import urllib.parse

DISTRO = "debian-13"  # the release the image's packages come from
# What an SPDXID may hold besides letters and digits; anything else is written as -XX (its code in hex).
SPDXID_CHARACTER = re.compile(r"[^A-Za-z0-9.]")


def fields(record: str) -> dict:
    """The fields of one deb822 paragraph RECORD (a status record); a continued field keeps its lines."""
    found, name = {}, None
    for line in record.splitlines():
        if line[:1] in (" ", "\t") and name:
            found[name] += "\n" + line
        elif ":" in line:
            name, _, value = line.partition(":")
            found[name] = value.strip()
    return found


def purl(name: str, version: str, arch: str) -> str:
    """The package URL of Debian's package NAME at VERSION for ARCH (an epoch's colon and a + are escaped)."""
    def quoted(text: str) -> str:
        return urllib.parse.quote(text, safe=".-_~")
    return f"pkg:deb/debian/{quoted(name)}@{quoted(version)}?arch={quoted(arch)}&distro={DISTRO}"


def spdxid(*parts: str) -> str:
    return "SPDXRef-" + "-".join(SPDXID_CHARACTER.sub(lambda m: f"-{ord(m.group()):02X}", p) for p in parts)


def supplier(maintainer: str) -> str:
    """A Maintainer field ("Name <address>") as SPDX writes a supplier."""
    m = re.fullmatch(r"\s*(.*?)\s*<([^>]*)>\s*", maintainer)
    return f"Organization: {m.group(1)} ({m.group(2)})" if m else f"Organization: {maintainer.strip()}"


def package(record: dict, image_arch: str) -> dict:
    """The SPDX package of one status record's fields RECORD, in the image of IMAGE_ARCH."""
    name, version, arch = record["Package"], record["Version"], record["Architecture"]
    entry = {
        "SPDXID": spdxid(image_arch, "deb", name, arch),
        "name": name,
        "versionInfo": version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": purl(name, version, arch)}],
    }
    if record.get("Maintainer"):
        entry["supplier"] = supplier(record["Maintainer"])
    if record.get("Source"):
        entry["sourceInfo"] = f"built from the Debian source package {record['Source']}"
    if record.get("Homepage"):
        entry["homepage"] = record["Homepage"]
    if record.get("Description"):
        entry["summary"] = record["Description"].splitlines()[0].strip()
    return entry


def image_package(spdx_id: str, version: str, digest: str, purpose: str, arch: str = "") -> dict:
    """The SPDX package of an image (an architecture's manifest, or the index of them all) with DIGEST."""
    qualifiers = f"?arch={arch}&tag={version}" if arch else f"?tag={version}"
    return {
        "SPDXID": spdx_id,
        "name": "zonepoint",
        "versionInfo": version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": purpose,
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest.removeprefix("sha256:")}],
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:oci/zonepoint@{urllib.parse.quote(digest, safe='')}"
                                              + qualifiers}],
    }


def contains(whole: str, part: str) -> dict:
    return {"spdxElementId": whole, "relationshipType": "CONTAINS", "relatedSpdxElement": part}


def created(epoch: str) -> str:
    """SOURCE_DATE_EPOCH as SPDX dates a document: ISO 8601 in UTC, to the second."""
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def document(records: dict, version: str, digests: tuple, epoch: str) -> dict:
    """The SPDX document of the image from RECORDS: architecture to the texts of its status records. DIGESTS:
    the digest ("sha256:...") of the image index, and architecture to the digest of its manifest. The index
    is the described package; it holds each architecture's image, which holds a package per status record."""
    index, manifests = digests
    packages = [image_package("SPDXRef-Image", version, index, "CONTAINER")]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-Image"}]
    for arch in sorted(records):
        image_id = spdxid("Image", arch)
        packages.append(image_package(image_id, version, manifests[arch], "CONTAINER", arch))
        relationships.append(contains("SPDXRef-Image", image_id))
        held = sorted((package(fields(t), arch) for t in records[arch]), key=lambda p: p["SPDXID"])
        ids = [p["SPDXID"] for p in held]
        if len(set(ids)) != len(ids):
            raise ValueError(f"{arch}: two status records name the same package")
        packages += held
        relationships += [contains(image_id, i) for i in ids]
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"zonepoint-{version}-image",
        "documentNamespace": f"https://zonepoint.invalid/spdx/image/{version}/{index.removeprefix('sha256:')}",
        "creationInfo": {"created": created(epoch), "creators": [f"Tool: zonepoint-scripts-image-{version}"]},
        "packages": packages,
        "relationships": relationships,
    }


def text(doc: dict) -> str:
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def status_records(root: str) -> list:
    """The texts of the status records in the image root ROOT, in name order."""
    folder = os.path.join(root, "var/lib/dpkg/status.d")
    texts = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8", errors="surrogateescape") as f:
            texts.append(f.read())
    return texts


def archive_digests(archive: str, version: str, platforms: dict) -> tuple:
    """The digests of the image index that the OCI archive ARCHIVE holds as zonepoint:VERSION, and of the
    manifest of each architecture in it (PLATFORMS: architecture to the OCI platform's (architecture, variant))."""
    with tarfile.open(archive) as tar:
        def blob(digest: str) -> dict:
            return json.load(tar.extractfile(f"blobs/{digest.replace(':', '/', 1)}"))
        top = json.load(tar.extractfile("index.json"))
        named = [m["digest"] for m in top.get("manifests", [])
                 if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == f"zonepoint:{version}"]
        if len(named) != 1:
            raise ValueError(f"{archive}: {len(named)} images named zonepoint:{version}, not one")
        by_platform = {(m["platform"]["architecture"], m["platform"].get("variant", "")): m["digest"]
                       for m in blob(named[0])["manifests"]}
    return named[0], {arch: by_platform[platform] for arch, platform in platforms.items()
                      if platform in by_platform}


def write(path: str, archive: str, version: str, roots: dict, platforms: dict, epoch: str) -> int:
    """Writes to PATH the document of the image in ARCHIVE, whose architectures' roots are ROOTS (architecture
    to folder); the number of packages it names."""
    records = {arch: status_records(root) for arch, root in roots.items()}
    doc = document(records, version, archive_digests(archive, version, platforms), epoch)
    with open(path + ".new", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text(doc))
    os.replace(path + ".new", path)
    return sum(len(texts) for texts in records.values())
