"""Cases that wait for the program's time bounds (run with --slow; CI runs them)."""

import json
import os
import re
import time
import unittest

from harness import IP, PING_FAILED, STAMP, Case, config, record
from mockworld import ADDRESS_HOST, HEALTHCHECKS_HOST, KUMA_HOST, PROVIDER_HOST, Answer

RETRIEVE = "/api/json/v3/dns/retrieve/ok.net"


def setUpModule():
    if not os.environ.get("ZONEPOINT_SLOW"):
        raise unittest.SkipTest("slow: run with --slow")


class Stalls(Case):
    """A stalled server ends the run at the 60-second bound of the exchange."""

    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_stall_before_the_answer(self):
        self.world.on(ADDRESS_HOST, "/", Answer(fault="stall"))
        started = time.monotonic()
        result = self.zonepoint(config("ok.net"), timeout=100)
        self.assertGreater(time.monotonic() - started, 59)
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, 'Get "https://api.ipify.org": no answer within 60 s\n')


class StalledBody(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_stall_in_the_middle_of_a_body(self):
        body = json.dumps({"status": "SUCCESS", "records": []}).encode()
        self.world.on(PROVIDER_HOST, RETRIEVE, Answer(200, body, fault="stall-body"))
        result = self.zonepoint(config("ok.net"), timeout=100)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report,
                         f'Post "https://{PROVIDER_HOST}{RETRIEVE}": reading the answer: no answer within 60 s\n')


class SlowRedirects(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_the_bound_covers_all_redirects_of_a_call(self):
        self.world.on(ADDRESS_HOST, "/", Answer(302, b"", [("Location", "/a")], delay=25))
        self.world.on(ADDRESS_HOST, "/a", Answer(302, b"", [("Location", "/b")], delay=25))
        self.world.on(ADDRESS_HOST, "/b", Answer(200, IP.encode(), delay=25))
        result = self.zonepoint(config(), timeout=100)
        self.assertEqual(result.status, 1)
        # libcurl would name what was left of the bound for the last request (a few seconds)
        self.assertEqual(result.report, 'Get "https://api.ipify.org/b": no answer within 60 s\n')


class Handshakes(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_stalled_tls_handshake(self):
        self.world.tls[PROVIDER_HOST] = {"stall_handshake": True}
        started = time.monotonic()
        result = self.zonepoint(config("ok.net"), timeout=100)
        elapsed = time.monotonic() - started
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report,
                         f'Post "https://{PROVIDER_HOST}{RETRIEVE}": TLS handshake timeout\n')
        self.assertTrue(9 < elapsed < 25, elapsed)

    def test_slow_answers_are_not_handshake_timeouts(self):
        # 12 s on a new connection, then 12 s on the reused one: past the handshake bound, within
        # the exchange bound.
        self.world.on(ADDRESS_HOST, "/", Answer(200, IP.encode(), delay=12))
        self.world.on(PROVIDER_HOST, RETRIEVE, lambda r: Answer(
            200, json.dumps({"status": "SUCCESS", "records": []}).encode(), delay=12))
        result = self.zonepoint(config("ok.net", "ok.net"), timeout=100)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.world.handshakes[PROVIDER_HOST], 1)


class PingStalls(Case):
    """A health ping that gets no answer ends at its own bound, and the run's status stands."""

    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_stalled_pings(self):
        hc = f"https://{HEALTHCHECKS_HOST}/5f3a9c1e-7b2d-4e8f-a6c0-91d2b3e4f5a6"
        kuma = f"https://{KUMA_HOST}/api/push/Kq7TzP3xWm"
        # (domain, the hosts that stall, the exit status, the lines on standard error after the report)
        rows = [("ok.net", [HEALTHCHECKS_HOST], 0,
                 [f"Healthchecks ping to https://{HEALTHCHECKS_HOST} failed: no answer within 10 s"]),
                ("missing.net", [HEALTHCHECKS_HOST, KUMA_HOST], 1,
                 [f"Healthchecks ping to https://{HEALTHCHECKS_HOST} failed: no answer within 10 s",
                  f"Uptime Kuma ping to https://{KUMA_HOST} failed: no answer within 10 s"])]
        for domain, hosts, status, lines in rows:
            with self.subTest(hosts=hosts):
                self.world.requests.clear()
                self.world.script.clear()
                for host in hosts:
                    self.world.on(host, re.compile(".*"), Answer(fault="stall"))
                result = self.zonepoint(config(domain, healthchecks=hc, uptimekuma=kuma), timeout=60)
                self.assertEqual(result.status, status)
                shown = [STAMP.sub("", line) for line in PING_FAILED.findall(result.stderr)]
                self.assertEqual(shown, [line + "\n" for line in lines])
                # both were tried, the second after the first had given up
                self.assertEqual([r.host for r in self.world.pings()], [HEALTHCHECKS_HOST, KUMA_HOST])


class TokenedStalls(Case):
    """A stalled service whose URL holds tokens is named by scheme and host alone."""

    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_a_stalled_address_service_and_ping(self):
        service = f"https://{ADDRESS_HOST}/ATOKEN1abc?token=QTOKEN3abc"
        hc = f"https://{HEALTHCHECKS_HOST}/HTOKEN5abc?rid=QTOKEN3abc"
        kuma = f"https://{KUMA_HOST}/api/push/KTOKEN7abc"
        self.world.on(ADDRESS_HOST, re.compile(".*"), Answer(fault="stall"))
        self.world.on(KUMA_HOST, re.compile(".*"), Answer(fault="stall"))
        self.world.on(HEALTHCHECKS_HOST, re.compile(".*"), Answer(200, b"OK"))
        result = self.zonepoint(config("ok.net", address=[service], healthchecks=hc, uptimekuma=kuma),
                                timeout=120)
        line = f'https://{ADDRESS_HOST} failed: Get "https://{ADDRESS_HOST}": no answer within 60 s'
        self.assertEqual((result.status, result.stdout), (1, f"address service {line}\n"))
        report = f"no address service gave an IPv4 address: {line}\n"
        self.assertTrue(result.report.startswith(report), result.report)  # the ping's line after it
        self.assertEqual([STAMP.sub("", line) for line in PING_FAILED.findall(result.stderr)],
                         [f"Uptime Kuma ping to https://{KUMA_HOST} failed: no answer within 10 s\n"])
        self.assertEqual([STAMP.sub("", r.body.decode()) for r in self.world.pings() if r.host == HEALTHCHECKS_HOST],
                         [report])
        for token in ("ATOKEN1abc", "QTOKEN3abc", "HTOKEN5abc", "KTOKEN7abc"):
            self.assertNotIn(token, result.stdout + result.stderr)
            for request in self.world.requests:
                self.assertNotIn(token.encode(), request.body)
