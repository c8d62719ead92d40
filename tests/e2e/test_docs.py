"""The documents say what the program does: the manual page its escapes and its options, as
rendered; the troubleshooting page's table the lines a broken configuration really gives; the
README the project version, once; and every link between the documents a page and heading that
exist."""

import os
import re
import shutil
import subprocess
import unittest

from harness import Case, config, record
from mockworld import PROVIDER_HOST, Answer

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGE = os.path.join(TOP, "dist", "zonepoint.1.in")
TROUBLESHOOTING = os.path.join(TOP, "docs", "troubleshooting.md")


def rendered() -> str:
    """The page as man shows it, in plain text with one space between words."""
    with open(PAGE, "rb") as f:
        source = f.read().replace(b"@ZONEPOINT_VERSION@", b"0")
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
        self.assertEqual(len(options), 5, result.stdout)
        page = rendered()
        for short, long in options:
            self.assertIn(f" {short}{long} " if short else f" {long} ", page)
        self.assertIn("SYNOPSIS zonepoint [-n|--dry-run] [--address IP] [--address6 IP] zonepoint -h|--help|--version",
                      page)


def quoted_lines() -> list:
    """The lines the troubleshooting page's table quotes, as patterns: each `...` in a quote
    stands for any text."""
    with open(TROUBLESHOOTING, encoding="utf-8") as f:
        page = f.read()
    table = page[page.index("## Troubleshoot"):]
    cells = [row.split(" | ")[0] for row in table.splitlines() if row.startswith("| `")]
    return [re.compile(".*".join(map(re.escape, quote.split("..."))))
            for cell in cells for quote in re.findall(r"`([^`]+)`", cell)]


class Troubleshooting(Case):
    def test_the_table_quotes_what_a_user_sees(self):
        with open(os.path.join(TOP, "dist", "env.example"), "rb") as f:
            sample = f.read()
        cases = [  # "no .env" first: each run's folder keeps the .env written before
            ("no .env", None),
            ("the sample as installed", sample),
            ("an empty file", b""),
            ("a list", b"[]"),
            ("no keys", b'{"domains": ["example.com"]}'),
            ("the keys swapped", b'{"secretapikey": "pk1_a", "apikey": "sk1_b", "domains": []}'),
            ("a secret key as the key", b'{"secretapikey": "sk1_a", "apikey": "sk1_b", "domains": []}'),
            ("Uptime Kuma's push URL as its page shows it",
             b'{"secretapikey": "sk1_a", "apikey": "pk1_b", "domains": [], '
             b'"uptimekuma": "https://kuma.example.net/api/push/T?status=up&msg=OK&ping="}'),
        ]
        quotes = quoted_lines()
        for name, env_bytes in cases:
            with self.subTest(name):
                result = self.zonepoint(env_bytes=env_bytes)
                self.assertEqual(result.status, 1, result.stderr)
                line = result.report.rstrip("\n")
                self.assertTrue(any(quote.fullmatch(line) for quote in quotes),
                                f"docs/troubleshooting.md's table does not quote {line!r}")


class StatedVersion(unittest.TestCase):
    def test_the_readme_states_the_project_version_once(self):
        with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
            project = re.search(r"^project\(zonepoint VERSION ([0-9.]+)", f.read(), re.M).group(1)
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertEqual(re.findall(r"\bzonepoint is at version (\S+), the project version", readme), [project])
        self.assertEqual(len(re.findall(rf"(?<![\d.]){re.escape(project)}(?!\.?\d)", readme)), 1,
                         f"the README names {project} elsewhere too: versions are VERSION there")


def without_code(text: str) -> str:
    """TEXT without its fenced blocks, whose lines are neither headings nor links."""
    return re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)


def anchors(path: str) -> set:
    """The anchors a Markdown renderer gives the headings of PATH: lower case, punctuation
    dropped, spaces as hyphens."""
    with open(path, encoding="utf-8") as f:
        headings = re.findall(r"^#+ (.+)$", without_code(f.read()), re.M)
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}


class Links(unittest.TestCase):
    def test_every_link_between_the_documents_leads_somewhere(self):
        documents = ["README.md", "CONTRIBUTING.md"] + sorted(
            os.path.join("docs", name) for name in os.listdir(os.path.join(TOP, "docs")) if name.endswith(".md"))
        for document in documents:
            with open(os.path.join(TOP, document), encoding="utf-8") as f:
                links = re.findall(r"\]\(([^)\s]+)\)", without_code(f.read()))
            for link in links:
                if re.match(r"[a-z]+:", link):
                    continue
                with self.subTest(f"{document}: {link}"):
                    path, _, anchor = link.partition("#")
                    target = os.path.normpath(os.path.join(TOP, os.path.dirname(document), path)) if path \
                        else os.path.join(TOP, document)
                    self.assertTrue(os.path.exists(target), f"{document} links {link}, which is not there")
                    if anchor:
                        self.assertIn(anchor, anchors(target), f"{document} links {link}: no such heading")
