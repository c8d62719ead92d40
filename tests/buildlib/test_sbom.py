"""The image's bill of materials, from a few status records: a package per record with its purl, held by its
architecture's image, dated by the epoch, and the same bytes whatever order the records come in."""

import io
import json
import os
import re
import tarfile
import tempfile
import time
import unittest
from unittest import mock

from buildlib import sbom

LIBC = """Package: libc6
Status: install ok installed
Source: glibc
Version: 2.41-12+deb13u6
Architecture: {arch}
Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>
Depends: libgcc-s1
Homepage: https://www.gnu.org/software/libc/libc.html
Description: GNU C Library: Shared libraries
 Contains the standard libraries that are used by nearly all programs on
 the system.
"""
STDCXX = """Package: libstdc++6
Status: install ok installed
Source: gcc-14 (14.2.0-19)
Version: 14.2.0-19
Architecture: {arch}
Maintainer: Debian GCC Maintainers <debian-gcc@lists.debian.org>
Description: GNU Standard C++ Library v3
"""
TZDATA = """Package: tzdata
Status: install ok installed
Source: tzdata
Version: 1:2025b-4+deb13u1
Architecture: all
Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>
Description: time zone and daylight-saving time data
"""
RECORDS = {arch: [r.format(arch=arch) for r in (LIBC, STDCXX, TZDATA)] for arch in ("amd64", "armhf")}
INDEX = "sha256:" + "1" * 64
MANIFESTS = {"amd64": "sha256:" + "a" * 64, "armhf": "sha256:" + "f" * 64}
EPOCH = "1766000000"


def build(records=RECORDS, digests=(INDEX, MANIFESTS), epoch=EPOCH) -> dict:
    return sbom.document(records, "1.0.0", digests, epoch)


class Document(unittest.TestCase):
    def test_a_package_per_record_held_by_its_architectures_image(self):
        doc = build()
        packages = {p["SPDXID"]: p for p in doc["packages"]}
        self.assertEqual(len(packages), len(doc["packages"]), "SPDXIDs are unique")
        for spdx_id in packages:
            self.assertRegex(spdx_id, r"^SPDXRef-[A-Za-z0-9.-]+$")
        holds = {}
        for rel in doc["relationships"]:
            holds.setdefault((rel["spdxElementId"], rel["relationshipType"]), []).append(rel["relatedSpdxElement"])
        self.assertEqual(holds.pop(("SPDXRef-DOCUMENT", "DESCRIBES")), ["SPDXRef-Image"])
        images = holds.pop(("SPDXRef-Image", "CONTAINS"))
        self.assertEqual([packages[i]["checksums"][0]["checksumValue"] for i in images], ["a" * 64, "f" * 64])
        self.assertEqual(packages["SPDXRef-Image"]["checksums"][0]["checksumValue"], "1" * 64)
        wanted = {
            "amd64": ["pkg:deb/debian/libc6@2.41-12%2Bdeb13u6?arch=amd64&distro=debian-13",
                      "pkg:deb/debian/libstdc%2B%2B6@14.2.0-19?arch=amd64&distro=debian-13",
                      "pkg:deb/debian/tzdata@1%3A2025b-4%2Bdeb13u1?arch=all&distro=debian-13"],
            "armhf": ["pkg:deb/debian/libc6@2.41-12%2Bdeb13u6?arch=armhf&distro=debian-13",
                      "pkg:deb/debian/libstdc%2B%2B6@14.2.0-19?arch=armhf&distro=debian-13",
                      "pkg:deb/debian/tzdata@1%3A2025b-4%2Bdeb13u1?arch=all&distro=debian-13"]}
        for arch, image in zip(("amd64", "armhf"), images):
            with self.subTest(arch=arch):
                self.assertIn(f"arch={arch}", packages[image]["externalRefs"][0]["referenceLocator"])
                held = holds.pop((image, "CONTAINS"))
                self.assertEqual(sorted(packages[i]["externalRefs"][0]["referenceLocator"] for i in held),
                                 wanted[arch])
                self.assertEqual(sorted((packages[i]["name"], packages[i]["versionInfo"]) for i in held),
                                 [("libc6", "2.41-12+deb13u6"), ("libstdc++6", "14.2.0-19"),
                                  ("tzdata", "1:2025b-4+deb13u1")])
        self.assertEqual(holds, {}, "no other relationship")

    def test_what_a_record_tells_of_its_package(self):
        libc = next(p for p in build()["packages"] if p["name"] == "libc6")
        self.assertEqual(libc["supplier"], "Organization: GNU Libc Maintainers (debian-glibc@lists.debian.org)")
        self.assertEqual(libc["summary"], "GNU C Library: Shared libraries")
        self.assertEqual(libc["sourceInfo"], "built from the Debian source package glibc")
        self.assertEqual(libc["homepage"], "https://www.gnu.org/software/libc/libc.html")
        for field in ("downloadLocation", "licenseConcluded", "licenseDeclared", "copyrightText"):
            self.assertEqual(libc[field], "NOASSERTION")
        self.assertIs(libc["filesAnalyzed"], False)

    def test_the_document_itself(self):
        doc = build()
        self.assertEqual((doc["spdxVersion"], doc["dataLicense"], doc["SPDXID"]),
                         ("SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT"))
        self.assertTrue(doc["documentNamespace"].endswith("/" + "1" * 64))
        self.assertNotEqual(build(digests=("sha256:" + "2" * 64, MANIFESTS))["documentNamespace"],
                            doc["documentNamespace"])
        self.assertTrue(doc["creationInfo"]["creators"])

    def test_dated_by_the_epoch_in_utc(self):
        # The builder's own zone plays no part (the second clone of the reproducibility check is far east).
        self.addCleanup(time.tzset)
        for epoch, wanted in (("0", "1970-01-01T00:00:00Z"), (EPOCH, "2025-12-17T19:33:20Z"),
                              ("1735689599", "2024-12-31T23:59:59Z")):
            for zone in ("UTC", "Pacific/Kiritimati", "America/Los_Angeles"):
                with self.subTest(epoch=epoch, zone=zone), mock.patch.dict(os.environ, TZ=zone):
                    time.tzset()
                    self.assertEqual(build(epoch=epoch)["creationInfo"]["created"], wanted)

    def test_the_same_bytes_whatever_the_order(self):
        shuffled = {arch: list(reversed(RECORDS[arch])) for arch in reversed(list(RECORDS))}
        self.assertEqual(sbom.text(build(shuffled)), sbom.text(build()))
        self.assertEqual(json.loads(sbom.text(build())), build())

    def test_a_package_twice_in_one_architecture(self):
        with self.assertRaisesRegex(ValueError, "amd64"):
            build({"amd64": [LIBC.format(arch="amd64")] * 2})

    def test_fields_of_a_record(self):
        found = sbom.fields(LIBC.format(arch="arm64"))
        self.assertEqual(found["Architecture"], "arm64")
        self.assertEqual(found["Source"], "glibc")
        self.assertEqual(found["Description"].splitlines(),
                         ["GNU C Library: Shared libraries",
                          " Contains the standard libraries that are used by nearly all programs on", " the system."])


def oci_archive(path: str, names: list, platforms: list) -> None:
    """An OCI archive at PATH whose index.json names the index blob NAMES times, for PLATFORMS."""
    index = json.dumps({"manifests": [{"digest": f"sha256:{n}{'0' * 63}", "platform": dict(
        {"architecture": a, "os": "linux"}, **({"variant": v} if v else {}))} for n, (a, v) in platforms]}).encode()
    blob = "sha256:" + "9" * 64
    top = json.dumps({"manifests": [{"digest": blob, "annotations": {"org.opencontainers.image.ref.name": name}}
                                    for name in names]}).encode()
    with tarfile.open(path, "w") as tar:
        for member, data in (("index.json", top), (f"blobs/{blob.replace(':', '/')}", index)):
            info = tarfile.TarInfo(member)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


class Archive(unittest.TestCase):
    PLATFORMS = {"amd64": ("amd64", ""), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7")}

    def test_digests_of_the_index_and_each_architecture(self):
        with tempfile.TemporaryDirectory() as folder:
            archive = os.path.join(folder, "image.oci.tar")
            oci_archive(archive, ["zonepoint:1.0.0"], [("a", ("amd64", "")), ("b", ("arm", "v7")),
                                                       ("c", ("arm64", "v8"))])
            index, manifests = sbom.archive_digests(archive, "1.0.0", self.PLATFORMS)
            self.assertEqual(index, "sha256:" + "9" * 64)
            self.assertEqual({a: d[7] for a, d in manifests.items()}, {"amd64": "a", "armhf": "b", "arm64": "c"})

    def test_an_archive_that_does_not_name_the_image_once(self):
        for names in ([], ["zonepoint:0.9"], ["zonepoint:1.0.0", "zonepoint:1.0.0"]):
            with self.subTest(names=names), tempfile.TemporaryDirectory() as folder:
                archive = os.path.join(folder, "image.oci.tar")
                oci_archive(archive, names, [("a", ("amd64", ""))])
                with self.assertRaisesRegex(ValueError, "not one"):
                    sbom.archive_digests(archive, "1.0.0", self.PLATFORMS)

    def test_written_from_the_roots_status_records(self):
        with tempfile.TemporaryDirectory() as folder:
            archive = os.path.join(folder, "image.oci.tar")
            oci_archive(archive, ["zonepoint:1.0.0"], [("a", ("amd64", "")), ("b", ("arm", "v7"))])
            roots = {}
            for arch, texts in RECORDS.items():
                roots[arch] = os.path.join(folder, arch)
                os.makedirs(os.path.join(roots[arch], "var/lib/dpkg/status.d"))
                for text in texts:
                    name = re.match(r"Package: (\S+)", text).group(1)
                    with open(os.path.join(roots[arch], "var/lib/dpkg/status.d", name), "w") as f:
                        f.write(text)
            path = os.path.join(folder, "image.spdx.json")
            self.assertEqual(sbom.write(path, archive, "1.0.0", roots, self.PLATFORMS, EPOCH), 6)
            with open(path) as f:
                doc = json.load(f)
            self.assertEqual(doc["documentNamespace"], f"https://zonepoint.invalid/spdx/image/1.0.0/{'9' * 64}")
            self.assertEqual(sorted(p["name"] for p in doc["packages"] if "Image" not in p["SPDXID"]),
                             ["libc6", "libc6", "libstdc++6", "libstdc++6", "tzdata", "tzdata"])
            self.assertEqual(os.listdir(folder).count("image.spdx.json.new"), 0)


if __name__ == "__main__":
    unittest.main()
