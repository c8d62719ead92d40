"""The reproducibility check's own rules: its command line, and what counts as naming a build folder."""

import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("reproducible", os.path.join(HERE, "..", "package", "reproducible.py"))
reproducible = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reproducible)


class CommandLine(unittest.TestCase):
    def test_targets(self):
        cases = [
            ([], (False, [("trixie", "armhf")])),
            (["--reuse", "trixie/armhf"], (True, [("trixie", "armhf")])),
            (["--reuse"], (True, [("trixie", "armhf")])),
            (["bookworm/amd64", "trixie/arm64"], (False, [("bookworm", "amd64"), ("trixie", "arm64")])),
        ]
        for argv, wanted in cases:
            with self.subTest(argv=argv):
                self.assertEqual(reproducible.targets_of(argv), wanted)
        for argv in [["armhf/trixie"], ["trixie"], ["--reuse", "sid/amd64"], ["trixie/armhf", "--reuse"]]:
            with self.subTest(argv=argv), self.assertRaises(ValueError):
                reproducible.targets_of(argv)


class BuildFolders(unittest.TestCase):
    def test_found_and_not(self):
        clones = ("/work/clone", "/var/tmp/zonepoint-again.x")
        cases = [
            (b"\x00\x01/build/zonepoint-1.0.0/src/main.cc\x00", ["/build/zonepoint-1.0.0/src/main.cc"]),
            (b"xx\n/src/run.cc\x00", ["/src/run.cc"]),
            (b"\x7fELF at /work/clone/src\x00", ["ELF at /work/clone/src"]),
            (b"\x00/var/tmp/zonepoint-again.x/elsewhere\x00", ["/var/tmp/zonepoint-again.x/elsewhere"]),
            (b"\x00/usr/src/linux and ./build/ and x/build/\x00", []),
            (b"\x00/usr/share/zonepoint\x00", []),
        ]
        for data, wanted in cases:
            with self.subTest(data=data):
                self.assertEqual(reproducible.build_folders(data, clones), wanted)


if __name__ == "__main__":
    unittest.main()
