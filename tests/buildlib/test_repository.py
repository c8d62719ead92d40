"""The apt repository's command line and its configuration text."""

import unittest

from buildlib import repository


class Repository(unittest.TestCase):
    def test_command_line(self):
        cases = [
            (["--key", "ABC"], ("ABC", "http://zonepoint.lan:8000/")),
            (["--url", "http://h/", "--key", "ABC"], ("ABC", "http://h/")),
        ]
        for argv, wanted in cases:
            with self.subTest(argv=argv):
                self.assertEqual(repository.options(argv), wanted)
        for argv in [[], ["--url", "http://h/"], ["--key"], ["--key", "ABC", "extra"], ["-k", "ABC"]]:
            with self.subTest(argv=argv), self.assertRaises(ValueError):
                repository.options(argv)

    def test_one_signed_suite_per_release(self):
        self.assertEqual(repository.distributions("F00"), "".join(
            f"Origin: zonepoint\nLabel: zonepoint\nCodename: {name}\nSuite: {name}\n"
            f"Architectures: amd64 arm64 armhf source\nComponents: main\n"
            f"Description: zonepoint for Debian {number} ({name})\nSignWith: F00\n\n"
            for name, number in [("bookworm", 12), ("trixie", 13)]))

    def test_source_file(self):
        text = repository.source_file("http://h:8000/")
        self.assertIn("\nURIs: http://h:8000/\nSuites: trixie\n", text)
        self.assertTrue(text.endswith("Signed-By: /etc/apt/keyrings/zonepoint-archive-keyring.gpg\n"))


if __name__ == "__main__":
    unittest.main()
