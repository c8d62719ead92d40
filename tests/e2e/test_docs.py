"""The manual page says what the program does: its escapes and its options, as rendered."""

import os
import re
import shutil
import subprocess
import unittest

from harness import Case, config, record
from mockworld import PROVIDER_HOST, Answer

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "zonepoint.1.in")


def rendered() -> str:
    """The page as man shows it, in plain text with one space between words."""
    with open(PAGE, "rb") as f:
        source = f.read().replace(b"@PROJECT_VERSION@", b"0")
    text = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=200n"], input=source,
                          stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()
    return re.sub(r"[ \t\n]+", " ", text)


@unittest.skipIf(shutil.which("groff") is None, "groff is needed (groff-base)")
class ManualPage(Case):
    zones = {"ok.net": [record("7", "ok.net", "198.51.100.1")]}

    def test_the_escapes_are_the_programs(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/ok.net/7", Answer(200, b"\x1b|\r"))
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 0, result.stderr)
        shown = next(line for line in result.stdout.splitlines() if "|" in line).strip()
        escape, carriage_return = shown.split("|")
        self.assertIn(f"shown as escapes such as {escape} or {carriage_return},", rendered())

    def test_the_options_are_the_programs(self):
        result = self.zonepoint(args=["--help"])
        options = re.findall(r"^ +(-\w, )?(--[\w-]+)", result.stdout, re.M)
        self.assertEqual(len(options), 3, result.stdout)
        page = rendered()
        for short, long in options:
            self.assertIn(f" {short}{long} " if short else f" {long} ", page)
        self.assertIn("SYNOPSIS zonepoint [-n|--dry-run] zonepoint -h|--help|--version", page)
