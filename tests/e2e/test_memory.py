"""Answers of every shape up to the size bound, read in a small address space."""

import unittest

import slowdown
from harness import IP, Case, config, record
from mockworld import PROVIDER_HOST, Answer

OLD = "198.51.100.1"
MIB = 1 << 20
BOUND = 64 * MIB  # the answers' size bound
ADDRESS_SPACE = 1 << 30  # as on a small single-board computer
RETRIEVE = "/api/json/v3/dns/retrieve/fix.net"
EDIT = "/api/json/v3/dns/edit/fix.net/1"


def padded(head: bytes, unit: bytes, tail: bytes = b"") -> bytes:
    """`head`, `unit` over and over, and `tail`: an answer of the whole size bound."""
    return head + unit * ((BOUND - len(head) - len(tail)) // len(unit)) + tail


@unittest.skipIf(slowdown.UNDER_VALGRIND, slowdown.SIZE_BOUND)
class LargeAnswers(Case):
    zones = {"fix.net": [record("1", "fix.net", OLD)]}

    def test_every_shape_ends_in_a_report_or_success(self):
        refusal = b'{"status":"ERROR","message":"'
        records = b'{"status":"SUCCESS","records":['
        cases = [
            # name, path, answer, exit status, the report's message or the last line of output
            ("tabs then x, retrieve", RETRIEVE, padded(b"", b"\t", b"x"), 1,
             f"parse error at line 1, column {BOUND}: syntax error while parsing value - invalid literal\n"),
            ("newlines then x, retrieve", RETRIEVE, padded(b"", b"\n", b"x"), 1,
             f"parse error at line {BOUND}, column 1: syntax error while parsing value - invalid literal\n"),
            ("tabs then x, edit", EDIT, padded(b"", b"\t", b"x"), 0, "UPDATED fix.net"),
            ("newlines then x, edit", EDIT, padded(b"", b"\n", b"x"), 0, "UPDATED fix.net"),
            ("one string, retrieve", RETRIEVE, padded(records + b'{"notes":"', b"n", b'"}]}'), 1,
             "invalid JSON: a string longer than 256 KiB at offset 40\n"),
            ("a refusal's long message", EDIT, padded(refusal, b"m", b'"}'), 1,
             "edit of fix.net refused: status ERROR: " + "m" * 16384 +
             f"... [{65536 - 16384} more bytes not shown, 65536 in all]\n"),
            ("nesting, retrieve", RETRIEVE, padded(records, b"["), 1,
             "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
             "at offset 29\n"),
            ("a number, edit", EDIT, padded(b'{"status":"SUCCESS","n":', b"1"), 0, "UPDATED fix.net"),
        ]
        for name, path, answer, status, last in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, path, Answer(200, answer))
                result = self.zonepoint(config("fix.net"), address_space=ADDRESS_SPACE, timeout=120)
                self.assertNotIn("bad_alloc", result.stderr)
                self.assertEqual(result.status, status, result.stderr[-300:])
                if status:
                    self.assertEqual(result.report, last)
                else:
                    self.assertEqual(result.stdout.splitlines()[-1], last)
        # The records of a large valid answer are all read.
        many = [record(str(i), f"h{i}.fix.net", IP) for i in range(400_000)] + [record("1", "fix.net", OLD)]
        self.world.script.clear()
        self.world.provider.zones["fix.net"] = many
        result = self.zonepoint(config("fix.net"), address_space=ADDRESS_SPACE, timeout=120)
        self.assertEqual(result.status, 0, result.stderr[-300:])
        self.assertEqual(result.stdout.splitlines()[-1], "UPDATED fix.net")
