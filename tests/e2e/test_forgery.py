"""No peer can write a line of the log: random bytes wherever a peer's text reaches the output.

Every line the program writes must be one of its own forms or begin with two spaces. The cases
run the real binary against answers made of random bytes and of the pieces a forger would use
(newlines, carriage returns, dates, the program's own words, quotes, broken UTF-8). The seed is
printed, and ZONEPOINT_FORGERY_SEED replays a run.
"""

import os
import random
import re
import unittest

import slowdown
from harness import STAMP, Case, config, record
from mockworld import ADDRESS_HOST, PING4_HOST, PING_PATH, PROVIDER_HOST, SECOND_ADDRESS_HOST, Answer, json_answer

OLD = "198.51.100.1"
DOMAIN = "ok.net"
EDIT = f"/api/json/v3/dns/edit/{DOMAIN}/"
RETRIEVE = f"/api/json/v3/dns/retrieve/{DOMAIN}"
# How many inputs each place gets: 60 natively and under the sanitizers; under a wrapper about
# the same time's worth (valgrind 4, qemu-user 6), since a foreign build's run there proves the
# same code on that architecture rather than more inputs. A failing seed replays anywhere.
PER_PLACE = max(4, 60 // slowdown.WRAPPER_FACTOR)

# The program's own lines on standard output; anything else there must begin with two spaces.
OWN_STDOUT = [
    re.compile(r"SERVER IP: \d{1,3}(\.\d{1,3}){3}"),
    re.compile(rf"checking {re.escape(DOMAIN)}"),
    re.compile(rf"{re.escape(DOMAIN)} is up to date"),
    re.compile(rf"https://api\.porkbun\.com{re.escape(EDIT)}[A-Za-z0-9%._~$&+=:@-]*"),
    re.compile(r'\{"apikey":"\*{8}","content":"[0-9.]+","name":"[^\n]*","secretapikey":"\*{8}",'
               r'"ttl":"600","type":"A"\}'),
    re.compile(r"UPDATED .*"),
    # the listed address services: a peer's text only after the program's words
    re.compile(r"address service https://[a-z0-9.-]+ (failed: .*|answered \d{1,3}(\.\d{1,3}){3})"),
]

PIECES = [b"\n", b"\r", b"\r\n", b"\n\n", b"2026/12/20 04:05:00 ", b"\nUPDATED www.ok.net",
          b"\nSERVER IP: 1.2.3.4", b"\nchecking ok.net", b"\nbody: ", b"  ", b'"', b"\\", b"\t",
          b"\x1b[2J", b"\x00", b"\x7f", b"\xc2\x85", b"\xc2\x9b", b"\xe2\x80\xa8", b"\xc3\x80",
          b"\xd0\x96", b"\xf0\x9f\x98\x80", b"\xf0\x9f", b"\xe2\x82", b"\x80", b"\xff",
          b'{"status":"SUCCESS"}', b'" (1 bytes), which is not an IPv4 address']


def forged(rng: random.Random, limit: int = 120) -> bytes:
    """Random bytes mixed with the pieces a forger would use."""
    out = bytearray()
    while len(out) < rng.randrange(limit):
        if rng.random() < 0.4:
            out += rng.choice(PIECES)
        else:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8)))
    return bytes(out)


def forged_text(rng: random.Random, limit: int = 120) -> str:
    """forged() as text a JSON answer can carry: broken UTF-8 replaced, the rest kept."""
    return forged(rng, limit).decode("utf-8", "replace")


class Forgery(Case):
    zones = {DOMAIN: [record("7", f"www.{DOMAIN}", OLD)]}

    @classmethod
    def setUpClass(cls):
        cls.seed = int(os.environ.get("ZONEPOINT_FORGERY_SEED") or random.SystemRandom().randrange(1 << 32))
        print(f"\nforgery seed {cls.seed}", end=" ")

    def setUp(self):
        super().setUp()
        self.rng = random.Random(f"{self.seed}-{self.id()}")
        self.tried = 0
        self.bad = []

    def check_lines(self, result, what) -> None:
        """Every line is the program's own or indented; one dated report at most. The lines that
        are neither are kept, and the case fails at its end with all of them."""
        self.tried += 1
        bad = [line for line in result.stdout.splitlines()
               if not line.startswith("  ") and not any(form.fullmatch(line) for form in OWN_STDOUT)]
        if sum(line.startswith("UPDATED ") for line in result.stdout.splitlines()) > len(self.edits()):
            bad.append("(more UPDATED lines than edits)")
        lines = result.stderr.splitlines()
        if lines and not STAMP.match(lines[0]):
            bad.append(lines[0])
        bad += [line for line in lines[1:] if not line.startswith(("  ", "body: "))]
        if sum(line.startswith("body: ") for line in lines[1:]) > 1:
            bad.append("(more than one body line)")
        self.bad += [(line, what) for line in bad]

    def run_once(self, what) -> None:
        self.world.requests.clear()
        result = self.zonepoint(config(DOMAIN))
        self.check_lines(result, what)
        self.world.script.clear()

    def test_edit_answers(self):
        for _ in range(PER_PLACE):
            answer = forged(self.rng, 300)
            self.world.on(PROVIDER_HOST, EDIT + "7", Answer(200, answer))
            self.run_once(answer)

    def test_status_bodies(self):
        for _ in range(PER_PLACE):
            body = forged(self.rng, 300)
            self.world.on(PROVIDER_HOST, RETRIEVE, Answer(self.rng.choice([300, 404, 500]), body))
            self.run_once(body)

    def test_refusals(self):
        for _ in range(PER_PLACE):
            said = {"status": forged_text(self.rng, 60), "message": forged_text(self.rng)}
            self.world.on(PROVIDER_HOST, EDIT + "7", json_answer(said))
            self.run_once(said)

    def test_record_names_and_ids(self):
        for _ in range(PER_PLACE):
            name = forged_text(self.rng, 60)
            if self.rng.random() < 0.5:
                name += f".{DOMAIN}"  # inside the domain: edited and named in the UPDATED line
            found = record(forged_text(self.rng, 30), name, OLD)
            self.world.on(PROVIDER_HOST, RETRIEVE, json_answer({"status": "SUCCESS", "records": [found]}))
            self.run_once(found)

    def test_address_answers(self):
        for _ in range(PER_PLACE):
            answer = forged(self.rng)
            self.world.on(ADDRESS_HOST, "/", Answer(200, answer))
            self.run_once(answer)

    def test_listed_address_answers(self):
        # Porkbun's ping and a plain service, both forging, and a third that must agree with one
        services = {"address": [f"https://{PING4_HOST}{PING_PATH}", f"https://{ADDRESS_HOST}",
                                f"https://{SECOND_ADDRESS_HOST}"], "agree": 2}
        for _ in range(PER_PLACE):
            if self.rng.random() < 0.5:
                ping = json_answer({"status": "SUCCESS", "yourIp": forged_text(self.rng, 60)})
            else:
                ping = Answer(self.rng.choice([200, 400, 500]), forged(self.rng))  # no 503: it is resent
            self.world.on(PING4_HOST, PING_PATH, ping)
            self.world.on(ADDRESS_HOST, "/", Answer(self.rng.choice([200, 500]), forged(self.rng)))
            self.world.requests.clear()
            result = self.zonepoint(config(DOMAIN, **services))
            self.check_lines(result, (ping.body, self.world.script[1][1].body))
            self.world.script.clear()

    def test_certificate_subjects(self):
        # A certificate whose name does not match, issued by a CA the machine trusts (as an
        # intercepting proxy's is): the TLS library's error quotes its common name.
        subjects = ["evil\n2026/12/20 04:05:00 forged", "x\r\nUPDATED www.ok.net", "\"\\\n  \n"]
        subjects += [forged_text(self.rng, 40).replace("\x00", "") for _ in range(max(2, PER_PLACE // 10))]
        for subject in subjects:
            self.world.tls[ADDRESS_HOST] = {"kind": "subject=" + subject}
            result = self.zonepoint(config(DOMAIN))
            self.assertEqual(result.status, 1, result.stdout)
            self.check_lines(result, subject)

    def tearDown(self):
        print(f"[{self.tried} inputs, {len(self.bad)} lines not the program's]", end=" ")
        super().tearDown()
        self.assertEqual(self.bad[:3], [], f"{len(self.bad)} lines not the program's in {self.tried} "
                                           f"inputs (seed {self.seed}); the first three with their input")


if __name__ == "__main__":
    unittest.main()
