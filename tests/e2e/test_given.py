"""Addresses given on the command line (--address, --address6), as a hook gives them: used in
place of every lookup of their family, and checked like an address service's answer before
anything is read or sent."""

import os

from harness import IP, STAMP, Case, address6_get, address_get, config, record, retrieve_call
from test_docs import quoted_lines
from mockworld import ADDRESS6, ADDRESS6_HOST, ADDRESS_HOST, HEALTHCHECKS_HOST, SECOND_ADDRESS_HOST

GIVEN = "198.51.100.77"  # not what the mock's address services answer (IP, ADDRESS6)
GIVEN6 = "2a01:4f8:c17:b8f::77"
OLD = "198.51.100.1"
OLD6 = "2a01:4f8:c17:b8f::99"
ZONES = {"example.com": [record("1", "home.example.com", OLD), record("2", "home.example.com", OLD6, "AAAA")]}
BOTH = {"domain": "example.com", "names": ["home"], "types": ["A", "AAAA"]}
ONLY6 = {"domain": "example.com", "names": ["home"], "types": ["AAAA"]}
UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
LOOKUP_HOSTS = (ADDRESS_HOST, ADDRESS6_HOST, SECOND_ADDRESS_HOST)


class GivenAddresses(Case):
    zones = ZONES

    def reset(self):
        self.world.requests.clear()
        self.world.provider.zones["example.com"][0]["content"] = OLD
        self.world.provider.zones["example.com"][1]["content"] = OLD6

    def contents(self) -> dict:
        """The address each edit sent, by record id."""
        return {r.path.rsplit("/", 1)[1]: r.json()["content"] for r in self.edits()}

    def test_a_given_address_takes_the_place_of_its_familys_lookup(self):
        cases = [  # entry, arguments, the address lines, the lookups made, the addresses edited in
            ("--address IP", "example.com", ["--address", GIVEN], [f"SERVER IP: {GIVEN} (from --address)"], [],
             {"1": GIVEN}),
            ("--address=IP", "example.com", [f"--address={GIVEN}"], [f"SERVER IP: {GIVEN} (from --address)"], [],
             {"1": GIVEN}),
            ("both families given", BOTH, ["--address6", GIVEN6.upper(), "--address", GIVEN],
             [f"SERVER IP: {GIVEN} (from --address)", f"SERVER IPv6: {GIVEN6} (from --address6)"], [],
             {"1": GIVEN, "2": GIVEN6}),
            ("IPv6 given, IPv4 looked up", BOTH, [f"--address6={GIVEN6}"],
             [f"SERVER IP: {IP}", f"SERVER IPv6: {GIVEN6} (from --address6)"], [address_get()],
             {"1": IP, "2": GIVEN6}),
            ("IPv4 given, IPv6 looked up", BOTH, ["--address", GIVEN],
             [f"SERVER IP: {GIVEN} (from --address)", f"SERVER IPv6: {ADDRESS6}"], [address6_get()],
             {"1": GIVEN, "2": ADDRESS6}),
            ("the listed services not asked either", "example.com", ["--address", GIVEN],
             [f"SERVER IP: {GIVEN} (from --address)"], [], {"1": GIVEN}),
            # A hook passes what the machine holds; a family no entry wants is said and unused.
            ("IPv6 given, no AAAA wanted", "example.com", ["--address6", GIVEN6],
             [f"SERVER IP: {IP}", f"--address6 {GIVEN6} not used: no entry wants AAAA records"], [address_get()],
             {"1": IP}),
            ("IPv4 given, no A wanted", ONLY6, ["--address", GIVEN, "--address6", GIVEN6],
             [f"--address {GIVEN} not used: no entry wants A records", f"SERVER IPv6: {GIVEN6} (from --address6)"],
             [], {"2": GIVEN6}),
        ]
        for name, domain, args, lines, lookups, edited in cases:
            with self.subTest(name):
                self.reset()
                extra = {"address": [f"https://{SECOND_ADDRESS_HOST}"]} if "listed" in name else {}
                result = self.zonepoint(config(domain, **extra), args=args)
                self.assertEqual(result.status, 0, result.stderr)
                out = result.stdout.splitlines()
                self.assertEqual(out[:out.index("checking example.com")], lines)
                self.assertEqual([c for c in self.calls() if c[1] in LOOKUP_HOSTS], lookups)
                self.assertEqual(self.calls()[len(lookups)], retrieve_call("example.com"))
                self.assertEqual(self.contents(), edited)

    def test_a_dry_run_with_a_given_address_shows_the_edit_and_sends_none(self):
        result = self.zonepoint(config(BOTH), args=["-n", "--address", GIVEN, f"--address6={GIVEN6}"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.calls(), [retrieve_call("example.com")])
        self.assertEqual(result.stdout.splitlines(), [
            f"SERVER IP: {GIVEN} (from --address)",
            f"SERVER IPv6: {GIVEN6} (from --address6)",
            "checking example.com",
            f"would update home.example.com (record 1) from {OLD} to {GIVEN}; no edit sent (--dry-run)",
            f"would update home.example.com (record 2, AAAA) from {OLD6} to {GIVEN6}; no edit sent (--dry-run)",
        ])

    def test_an_address_that_is_not_public_is_refused_before_any_request(self):
        cases = [  # arguments, the report
            (["--address", "192.168.1.20"],
             "--address was given 192.168.1.20, which is not a public address (192.168.0.0/16, private)"),
            ([f"--address={GIVEN}", "--address6", "fe80::1"],
             "--address6 was given fe80::1, which is not a public address (fe80::/10, link-local)"),
            (["--address6", f"{GIVEN6}/64"],
             f'--address6 was given "{GIVEN6}/64" (23 bytes), which is not an IPv6 address'),
            (["--address", GIVEN6], f'--address was given "{GIVEN6}" (20 bytes), which is not an IPv4 address'),
            # hostile text from a hook: never an option, a command or a line of its own
            (["--address", "--dry-run"], '--address was given "--dry-run" (9 bytes), which is not an IPv4 address'),
            (["--address", "1.2.3.4;rm -rf /"],
             '--address was given "1.2.3.4;rm -rf /" (16 bytes), which is not an IPv4 address'),
            (["--address6=::1\nSERVER IPv6: ::2"],
             '--address6 was given "::1\\nSERVER IPv6: ::2" (20 bytes), which is not an IPv6 address'),
            (["--address="], '--address was given "" (0 bytes), which is not an IPv4 address'),
        ]
        for args, report in cases:
            for env in (config(BOTH, healthchecks=f"https://{HEALTHCHECKS_HOST}/{UUID}"), None):
                with self.subTest(args=args, env=env is not None):
                    self.reset()
                    if env is None and os.path.exists(self.env_path()):  # refused before .env is looked for
                        os.remove(self.env_path())
                    result = self.zonepoint(env, args=args)
                    self.assertEqual((result.status, result.stdout), (1, ""), result.stderr)
                    self.assertEqual(result.report, report + "\n")
                    self.assertTrue(any(quote.fullmatch(report) for quote in quoted_lines()),
                                    f"docs/troubleshooting.md's table does not quote {report!r}")
                    self.assertEqual(self.calls(), [])  # no lookup, no retrieve, no ping

    def env_path(self) -> str:
        return os.path.join(self.work.name, "run", ".env")

    def test_an_address_option_twice_or_without_its_address_is_a_usage_error(self):
        cases = [  # arguments, what the first line says
            (["--address", GIVEN, f"--address={GIVEN}"], "option given twice: --address"),
            (["--address6", GIVEN6, "-n", "--address6", GIVEN6], "option given twice: --address6"),
            (["-n", "--address"], "option needs an address: --address"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                self.reset()
                result = self.zonepoint(config(BOTH), args=args)
                self.assertEqual((result.status, result.stdout), (2, ""))
                self.assertFalse(STAMP.match(result.stderr), result.stderr)
                self.assertTrue(result.stderr.startswith(f"zonepoint: {said}\nusage: zonepoint "), result.stderr)
                self.assertTrue(any(quote.fullmatch(f"zonepoint: {said}") for quote in quoted_lines()), said)
                self.assertEqual(self.calls(), [])
