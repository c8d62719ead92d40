"""Which Debian packages are missing, and how they are installed: under the lock checks take in turns."""

import shutil
import unittest

from buildlib import host


class Packages(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dpkg-query"), "needs dpkg")
    def test_only_the_missing_ones(self):
        self.assertEqual(host.missing(["dpkg", "zonepoint-no-such-package", "coreutils", "zonepoint-none-either"]),
                         ["zonepoint-no-such-package", "zonepoint-none-either"])

    def test_installed_means_configured(self):
        cases = [("install ok installed", True), ("deinstall ok config-files", False),
                 ("install ok half-configured", False), ("install ok unpacked", False), ("", False),
                 ("deinstall ok installed", True), ("hold ok installed", False)]
        for status, wanted in cases:
            with self.subTest(status=status):
                self.assertEqual(host.installed(status), wanted)

    def test_install_takes_the_apt_lock(self):
        command = host.install_command(["a", "b"])
        self.assertEqual(command[:2], ["flock", host.APT_LOCK])
        self.assertEqual(command[-3:], ["sh", "a", "b"])
        self.assertIn("DEBIAN_FRONTEND=noninteractive", command)


if __name__ == "__main__":
    unittest.main()
