"""The README's hooks, run from the README's own text with NetworkManager's and pppd's arguments
and environment and a systemctl that writes down what it is asked: the exact unit each starts,
and that hostile text in an address reaches the program as the one argument of its unit's
ExecStart, which the program refuses before any request."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import slowdown
from harness import Case, config, record

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(TOP, "README.md")
PUBLIC = "203.0.113.7"
PUBLIC6 = "2a01:4f8:c17:b8f::2"
# A systemctl that writes down each call: the number of its arguments, then each, all ended by NULs.
STUB = '#!/bin/sh\nprintf "%s\\0" "$#" "$@" >>"$HOOK_CALLS"\n'


def readme_hooks() -> dict:
    """The README's hook scripts, by the shipped example each is: the sh block after each
    `<!-- hook: PATH -->`."""
    with open(README, encoding="utf-8") as f:
        return dict(re.findall(r"^<!-- hook: (\S+) -->\n```sh\n(.*?)^```$", f.read(), re.M | re.S))


def exec_start(unit: str) -> list:
    """The words of a unit's ExecStart after the program's path, as systemd splits them before
    it puts the instance in place of %I."""
    with open(os.path.join(TOP, "dist", unit)) as f:
        line = next(line for line in f.read().splitlines() if line.startswith("ExecStart="))
    return line[len("ExecStart="):].split()[1:]


@unittest.skipIf(shutil.which("systemd-escape") is None, "systemd-escape is needed (systemd)")
class Hooks(Case):
    zones = {"example.com": [record("1", "example.com", "198.51.100.1")]}

    def setUp(self):
        super().setUp()
        self.hooks = readme_hooks()
        self.bin = tempfile.mkdtemp(prefix="zonepoint-hook-", dir=self.work.name)
        with open(os.path.join(self.bin, "systemctl"), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)

    def hook(self, name: str, args: list, env: dict) -> list:
        """The calls of systemctl the README's hook NAME makes with ARGS and ENV, each a list of
        its arguments."""
        calls = os.path.join(self.bin, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        proc = subprocess.run(["sh", "-c", self.hooks[f"dist/hooks/{name}"], name, *args],
                              env={"PATH": f"{self.bin}:/usr/bin:/bin", "HOOK_CALLS": calls, **env},
                              cwd=self.bin, capture_output=True, timeout=slowdown.seconds(30))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        if not os.path.exists(calls):
            return []
        with open(calls, "rb") as f:
            words = f.read().decode().split("\0")[:-1]
        found = []
        while words:
            count = int(words[0])
            found.append(words[1:1 + count])
            words = words[1 + count:]
        return found

    def test_the_readme_shows_the_shipped_examples(self):
        self.assertEqual(sorted(self.hooks), ["dist/hooks/networkmanager-dispatcher", "dist/hooks/ppp-ip-up"])
        for path, text in self.hooks.items():
            with self.subTest(path), open(os.path.join(TOP, path)) as f:
                self.assertEqual(text, f.read())

    def test_each_hook_starts_the_unit_of_its_address(self):
        nm = "networkmanager-dispatcher"
        both = {"IP4_ADDRESS_0": f"{PUBLIC}/24 203.0.113.1", "IP6_ADDRESS_0": f"{PUBLIC6}/64 fe80::1"}
        cases = [  # hook, arguments, environment, the unit started (none: no call)
            ("up", nm, ["eth0", "up"], both, f"zonepoint-address@{PUBLIC}.service"),
            ("a new lease", nm, ["eth0", "dhcp4-change"], both, f"zonepoint-address@{PUBLIC}.service"),
            ("a new IPv6 lease", nm, ["eth0", "dhcp6-change"], both, f"zonepoint-address6@{PUBLIC6}.service"),
            ("up with IPv6 only", nm, ["eth0", "up"], {"IP6_ADDRESS_0": f"{PUBLIC6}/64 fe80::1"},
             f"zonepoint-address6@{PUBLIC6}.service"),
            ("another interface", nm, ["wlan0", "up"], both, None),
            ("down", nm, ["eth0", "down"], both, None),
            ("hostname", nm, ["", "hostname"], both, None),
            ("no address", nm, ["eth0", "dhcp4-change"], {}, None),
            ("pppd", "ppp-ip-up", ["ppp0", "/dev/ttyS0", "38400", PUBLIC, "198.51.100.1", ""], {},
             f"zonepoint-address@{PUBLIC}.service"),
            ("pppd without a local address", "ppp-ip-up", ["ppp0", "/dev/ttyS0", "38400", "", "", ""], {}, None),
        ]
        for name, hook, args, env, unit in cases:
            with self.subTest(name):
                self.assertEqual(self.hook(hook, args, env), [["start", "--no-block", unit]] if unit else [])

    def test_hostile_text_in_an_address_is_refused_by_the_program_never_run(self):
        hostile = ["--dry-run", "--help", ";rm -rf .", "$(touch pwned)", "`touch pwned`", "1.2.3.4\n--dry-run",
                   "1.2.3.4 --address6=::1", "' \" \\ *", "-", ".."]
        for text in hostile:
            for hook, args, env in (
                    ("networkmanager-dispatcher", ["eth0", "dhcp4-change"], {"IP4_ADDRESS_0": text + "/24 x"}),
                    ("ppp-ip-up", ["ppp0", "/dev/ttyS0", "38400", text, "198.51.100.1", ""], {})):
                with self.subTest(hook=hook, text=text):
                    self.world.requests.clear()
                    calls = self.hook(hook, args, env)
                    self.assertFalse(os.path.exists(os.path.join(self.bin, "pwned")))
                    self.assertEqual(len(calls), 1, calls)
                    self.assertEqual(calls[0][:2], ["start", "--no-block"])
                    unit = re.fullmatch(r"(zonepoint-address)@([\w:.\\]+)\.service", calls[0][2])
                    self.assertTrue(unit, calls[0])
                    # systemd's %I: the instance unescaped, in the one word of ExecStart that holds it
                    instance = subprocess.run(["systemd-escape", "--unescape", "--", unit.group(2)],
                                              capture_output=True, text=True, check=True,
                                              timeout=slowdown.seconds(30)).stdout.rstrip("\n")
                    self.assertEqual(instance, text)
                    words = [word.replace("%I", instance) for word in exec_start(unit.group(1) + "@.service")]
                    self.assertEqual(words, ["--address=" + text])
                    result = self.zonepoint(config("example.com"), args=words)
                    self.assertEqual((result.status, result.stdout), (1, ""), result.stderr)
                    self.assertTrue(result.report.startswith("--address was given "), result.report)
                    self.assertEqual(self.world.requests, [])
