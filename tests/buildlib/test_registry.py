"""scripts/image --push: the references it takes, and the skopeo command it publishes with."""

import argparse
import contextlib
import io
import unittest

from buildlib import registry


class References(unittest.TestCase):
    def test_taken(self):
        for text, want in (("registry.lan:5000/zonepoint:1.0.0", "registry.lan:5000/zonepoint:1.0.0"),
                           ("docker://registry.lan/home/zonepoint:latest", "registry.lan/home/zonepoint:latest"),
                           ("127.0.0.1:5000/zonepoint/unsigned:1.0.0_3.gabc",
                            "127.0.0.1:5000/zonepoint/unsigned:1.0.0_3.gabc")):
            with self.subTest(text):
                self.assertEqual(registry.reference(text), want)

    def test_refused(self):
        for text in ("zonepoint:1.0.0",              # no registry: a short name is resolved by search lists
                     "registry.lan:5000/zonepoint",  # no tag
                     "registry.lan/zonepoint:1.0.0+3.gabc",  # a tag cannot hold +
                     "registry.lan/Zonepoint:1.0.0",  # repository names are lower case
                     "registry.lan/zonepoint@sha256:00"):
            with self.subTest(text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    registry.reference(text)


class CopyCommand(unittest.TestCase):
    def test_signed_every_architecture(self):
        command = registry.copy_command("oci-archive:a.tar:zonepoint:1", "r:5000/zonepoint:1", sign_by="ABCD",
                                        cert_dir="/c", registries_d="/d", digest_file="/f")
        self.assertEqual(command, ["skopeo", "--registries.d", "/d", "copy", "--quiet", "--retry-times", "2", "--all",
                                   "--dest-cert-dir", "/c", "--sign-by", "ABCD", "--digestfile", "/f",
                                   "oci-archive:a.tar:zonepoint:1", "docker://r:5000/zonepoint:1"])

    def test_unsigned_one_architecture(self):
        command = registry.copy_command("oci-archive:a.tar:zonepoint:1", "r/zonepoint:1", every_architecture=False)
        self.assertNotIn("--all", command)
        self.assertNotIn("--sign-by", command)
        self.assertEqual(command[-1], "docker://r/zonepoint:1")


class Arguments(unittest.TestCase):
    def test_push(self):
        args = registry.arguments(["--push", "r:5000/zonepoint:1", "--sign-by", "ABCD", "--registries.d", "/d"])
        self.assertEqual((args.push, args.sign_by, args.registries_d, args.archs),
                         ("r:5000/zonepoint:1", "ABCD", "/d", []))

    def test_architectures_alone(self):
        self.assertEqual(registry.arguments(["amd64", "armhf"]).archs, ["amd64", "armhf"])

    def test_signing_without_push(self):
        with contextlib.redirect_stderr(io.StringIO()) as err, self.assertRaises(SystemExit):
            registry.arguments(["--sign-by", "ABCD"])
        self.assertIn("go with --push", err.getvalue())


if __name__ == "__main__":
    unittest.main()
