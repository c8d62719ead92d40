"""Provider answers that say "too fast": waits, resends, pacing, and where they stop."""

import email.utils
import os
import time
import unittest

from harness import IP, Case, address_get, config, edit_call, masked_body, record, retrieve_call
from mockworld import ADDRESS6, ADDRESS_HOST, PROVIDER_HOST, Answer, RateLimiter, json_answer, limited
import slowdown

OLD = "198.51.100.1"
RETRIEVE = "/api/json/v3/dns/retrieve/ok.net"
RETRIEVE_URL = f"https://{PROVIDER_HOST}{RETRIEVE}"
NOTE = "(Porkbun allows about one request a second)"


def wait_line(status: int, seconds) -> str:
    return f"{PROVIDER_HOST} answered {status}; trying again in {seconds} s {NOTE}"


def http_date(from_now: float) -> str:
    return email.utils.formatdate(time.time() + from_now, usegmt=True)


def slow(case):
    return unittest.skipUnless(os.environ.get("ZONEPOINT_SLOW"), "slow: run with --slow")(case)


class Resends(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)], "stale.net": [record("7", "stale.net", OLD)]}

    def test_a_limited_answer_is_waited_out_and_the_call_sent_again(self):
        # (status, Retry-After, the wait the line names)
        rows = [(503, None, "2"), (429, "0", "0"), (502, "1", "1"), (503, " 1 ", "1"),
                (503, http_date(-30), "0"), (429, "soon", "2")]
        for status, retry_after, shown in rows:
            with self.subTest(status=status, retry_after=retry_after):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE, limited(status, retry_after), times=1)
                result = self.zonepoint(config("ok.net"))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(),
                                 [f"SERVER IP: {IP}", "checking ok.net", wait_line(status, shown),
                                  "ok.net is up to date"])
                self.assertEqual(self.calls(), [address_get(), retrieve_call("ok.net"), retrieve_call("ok.net")])
                self.assertEqual(self.world.requests[1].body, self.world.requests[2].body)

    def test_a_retry_after_date_is_waited_for(self):
        self.world.on(PROVIDER_HOST, RETRIEVE, limited(503, http_date(2)), times=1)
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertRegex(result.stdout.splitlines()[2], "^" + wait_line(503, "[0-2]").replace("(", r"\(")
                         .replace(")", r"\)") + "$")
        self.assertEqual(self.calls(), [address_get(), retrieve_call("ok.net"), retrieve_call("ok.net")])

    def test_the_header_is_read_in_any_case_with_or_without_a_space(self):
        answer = limited(503)
        answer.headers.append(("retry-after:0", None))  # the line as it stands
        self.world.on(PROVIDER_HOST, RETRIEVE, answer, times=1)
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[2], wait_line(503, 0))

    def test_only_the_final_answers_retry_after_counts(self):
        answer = limited(503)
        answer.interim = b"HTTP/1.1 103 Early Hints\r\nRetry-After: 3600\r\n\r\n"
        self.world.on(PROVIDER_HOST, RETRIEVE, answer, times=1)
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[2], wait_line(503, 2))

    def test_an_edit_is_sent_again_with_the_same_body(self):
        edit = "/api/json/v3/dns/edit/stale.net/7"
        self.world.on(PROVIDER_HOST, edit, limited(503, "0"), times=1)
        result = self.zonepoint(config("stale.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(wait_line(503, 0), result.stdout.splitlines())
        self.assertEqual(result.stdout.count("UPDATED"), 1)
        edits = self.edits()
        self.assertEqual(len(edits), 2)
        self.assertEqual(edits[0].body, edits[1].body)
        self.assertEqual(self.world.provider.zones["stale.net"][0]["content"], IP)

    def test_a_resent_edit_refused_is_made_when_the_record_holds_the_address(self):
        # Porkbun makes an edit it answers 503, and refuses the same edit sent again: it changes nothing.
        edit = "/api/json/v3/dns/edit/stale.net/7"
        refused = json_answer({"status": "ERROR", "message": "Edit error: We were unable to edit the DNS record."},
                              400)

        def made_then_limited(request):
            self.world.provider.answer(request)
            return limited(503, "0")

        def refused_and_no_look(request):
            # The retrieve that would look again fails: the edit is not counted as made.
            self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/stale.net",
                          json_answer({"status": "ERROR", "message": "no"}, 500), times=1)
            return refused

        made = [f"SERVER IP: {IP}", "checking stale.net", f"https://{PROVIDER_HOST}{edit}", wait_line(503, 0),
                f"stale.net: the edit sent again was refused; the record holds {IP} already", "UPDATED stale.net"]
        resent = [address_get(), retrieve_call("stale.net"), edit_call("stale.net", "7"),
                  edit_call("stale.net", "7"), retrieve_call("stale.net")]
        rows = [("made, then 503", made_then_limited, refused, 0, made, resent),
                ("not made, then 503", limited(503, "0"), refused, 1, None, resent),
                ("made, then 503, the look fails", made_then_limited, refused_and_no_look, 1, None, resent),
                # not sent again: nothing is looked up again
                ("made, then refused", lambda r: (self.world.provider.answer(r), refused)[1], None, 1, None,
                 resent[:3])]
        for name, first, second, status, stdout, calls in rows:
            with self.subTest(name):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.provider.zones["stale.net"][0]["content"] = OLD
                self.world.on(PROVIDER_HOST, edit, first, times=1)
                if second:
                    self.world.on(PROVIDER_HOST, edit, second, times=1)
                result = self.zonepoint(config("stale.net"))
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(self.calls(), calls)
                if stdout:
                    self.assertEqual([line for line in result.stdout.splitlines() if not line.startswith("{")],
                                     stdout)
                else:
                    self.assertNotIn("UPDATED", result.stdout)
                    self.assertEqual(result.report, "Response failed with status code: 400 and\nbody: "
                                     + refused.body.decode() + "\n")

    def test_three_resends_then_the_status_report(self):
        for status in (503, 429):
            with self.subTest(status=status):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE, limited(status, "0"))
                result = self.zonepoint(config("ok.net", "stale.net"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout.splitlines(),
                                 [f"SERVER IP: {IP}", "checking ok.net"] + [wait_line(status, 0)] * 3)
                self.assertEqual(self.calls(), [address_get()] + [retrieve_call("ok.net")] * 4)
                self.assertTrue(result.report.startswith(
                    f"Response failed with status code: {status} and\nbody: <html><head><title>503 "),
                    result.report)

    def test_other_failures_are_not_sent_again(self):
        for status in (400, 401, 404, 500, 504):
            with self.subTest(status=status):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE,
                              json_answer({"status": "ERROR", "message": "no"}, status) if status != 504
                              else Answer(504, b"gateway", [("Retry-After", "0")]))
                result = self.zonepoint(config("ok.net"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout.splitlines(), [f"SERVER IP: {IP}", "checking ok.net"])
                self.assertEqual(self.calls(), [address_get(), retrieve_call("ok.net")])
                self.assertTrue(result.report.startswith(f"Response failed with status code: {status} and\n"))

    def test_the_address_service_is_not_sent_again(self):
        self.world.on(ADDRESS_HOST, "/", limited(503, "0"))
        result = self.zonepoint(config("ok.net"))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(self.calls(), [address_get()])
        self.assertTrue(result.report.startswith("Response failed with status code: 503 and\n"))


DOMAINS = [f"d{i:02}.net" for i in range(1, 16)]


class Pacing(Case):
    zones = {domain: [record(str(i), domain, IP)] for i, domain in enumerate(DOMAINS[:8])}

    def test_after_the_first_limit_the_calls_keep_within_it(self):
        # Three at once, then more than one a second: without pacing the calls after the wait
        # would run into the limit again.
        self.world.rate_limit = RateLimiter(burst=3)
        result = self.zonepoint(config(*DOMAINS[:8]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if "trying again" in line],
                         [wait_line(503, 2)])
        self.assertEqual(self.world.rate_limit.refused, 1)
        self.assertEqual(result.stdout.count("is up to date"), 8)

    def test_calls_that_succeed_are_not_held_back(self):
        # A limiter with no second chance: any pause would not help, any extra call would fail.
        self.world.rate_limit = RateLimiter(burst=8, per_second=0)
        result = self.zonepoint(config(*DOMAINS[:8]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertNotIn("trying again", result.stdout)
        self.assertEqual(self.calls(), [address_get()] + [retrieve_call(d) for d in DOMAINS[:8]])


@slow
class SlowResends(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)]}

    def test_two_four_eight_seconds_then_the_report(self):
        self.world.on(PROVIDER_HOST, RETRIEVE, limited(503))
        result = self.zonepoint(config("ok.net"), timeout=100)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout.splitlines(),
                         [f"SERVER IP: {IP}", "checking ok.net"] + [wait_line(503, n) for n in (2, 4, 8)])
        self.assertEqual(self.calls(), [address_get()] + [retrieve_call("ok.net")] * 4)
        self.assertTrue(result.report.startswith("Response failed with status code: 503 and\n"))


@slow
class MinuteWait(Case):
    zones = {"stale.net": [record("7", "stale.net", OLD)]}

    def test_a_retry_after_of_a_minute_is_waited_out_and_the_call_sent_again(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/stale.net/7", limited(503, "60"), times=1)
        result = self.zonepoint(config("stale.net"), timeout=150)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(wait_line(503, 60), result.stdout.splitlines())
        self.assertEqual(result.stdout.splitlines()[-1], "UPDATED stale.net")
        self.assertEqual(len(self.edits()), 2)
        self.assertEqual(self.world.provider.zones["stale.net"][0]["content"], IP)


def retrieve_path(domain: str) -> str:
    return f"/api/json/v3/dns/retrieve/{domain}"


def domain_lines(domain: str, waits: int) -> list:
    return [f"checking {domain}"] + [wait_line(503, 60)] * waits + [f"{domain} is up to date"]


@slow
class RunBoundWaits(Case):
    zones = {domain: [record(str(i), domain, IP)] for i, domain in enumerate(DOMAINS[:4])}

    def test_a_wait_the_run_would_not_outlast_is_not_started(self):
        # Each form of a minute or more is waited for a minute, three times in all: the fourth
        # would end past the run's four minutes.
        for domain, retry_after in zip(DOMAINS[:4], ("60", "3600", http_date(3600), "60")):
            self.world.on(PROVIDER_HOST, retrieve_path(domain), limited(503, retry_after), times=1)
        result = self.zonepoint(config(*DOMAINS[:4]), timeout=300)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout.splitlines(),
                         [f"SERVER IP: {IP}"] + sum((domain_lines(d, 1) for d in DOMAINS[:3]), [])
                         + [f"checking {DOMAINS[3]}"])
        self.assertEqual(result.report, f'Post "https://{PROVIDER_HOST}{retrieve_path(DOMAINS[3])}": '
                                        "answered 503; a wait of 60 s would pass the run's 240 s bound\n")
        self.assertEqual(self.calls(), [address_get()] + [retrieve_call(d) for d in DOMAINS[:3] for _ in (1, 2)]
                         + [retrieve_call(DOMAINS[3])])


@slow
class RunBoundStall(Case):
    zones = {domain: [record(str(i), domain, IP)] for i, domain in enumerate(DOMAINS[:10])}

    def test_an_attempt_is_cut_short_at_the_runs_end(self):
        # Three minutes of waits, then a stalled call: it gets what is left of the run, not a minute.
        # The report names the seven domains after it, which the run never reached.
        self.world.on(PROVIDER_HOST, retrieve_path(DOMAINS[0]), limited(503, "60"), times=2)
        self.world.on(PROVIDER_HOST, retrieve_path(DOMAINS[1]), limited(503, "60"), times=1)
        self.world.on(PROVIDER_HOST, retrieve_path(DOMAINS[2]), Answer(fault="stall"))
        result = self.zonepoint(config(*DOMAINS[:10]), timeout=300)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout.splitlines(),
                         [f"SERVER IP: {IP}"] + domain_lines(DOMAINS[0], 2) + domain_lines(DOMAINS[1], 1)
                         + [f"checking {DOMAINS[2]}"])
        self.assertEqual(result.report, f'Post "https://{PROVIDER_HOST}{retrieve_path(DOMAINS[2])}": '
                                        "no answer within the run's 240 s bound; 7 domains never worked "
                                        "through: d04.net, d05.net, d06.net, d07.net, d08.net and 2 more\n")


@slow
class FifteenDomains(Case):
    zones = {domain: [record(str(100 + i), domain, OLD)] for i, domain in enumerate(DOMAINS)}

    def test_every_domain_is_updated_against_the_rate_limit(self):
        self.world.rate_limit = RateLimiter()
        result = self.zonepoint(config(*DOMAINS), timeout=300)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertGreater(self.world.rate_limit.refused, 0)
        self.assertEqual(result.stdout.count("UPDATED"), 15)
        self.assertEqual([records[0]["content"] for records in self.world.provider.zones.values()], [IP] * 15)


class RunBoundInVirtualTime(Case):
    """The run's four minutes pass at once: a preloaded shim makes each sleep return at once and
    moves the monotonic clock on by it."""
    zones = {domain: [record(str(i), domain, IP)] for i, domain in enumerate(DOMAINS[:5])}

    def preloaded(self) -> dict:
        shim = os.environ.get("ZONEPOINT_TIME_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_TIME_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": shim, "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"}

    def test_the_report_names_what_the_run_never_reached(self):
        extra_env = self.preloaded()
        # Three waits of a minute are waited out; the fourth, on the fourth domain, would pass the
        # bound. (the domains after the first four, what the report adds)
        rows = [([], ""),
                (["d05.net", 7, "d07.net"], "; 3 domains never worked through: d05.net, element 5, d07.net"),
                ([{"domain": "d05.net"}], "; 1 domain never worked through: d05.net")]
        for later, added in rows:
            with self.subTest(later=later):
                self.world.requests.clear()
                self.world.script.clear()
                for domain in DOMAINS[:4]:
                    self.world.on(PROVIDER_HOST, retrieve_path(domain), limited(503, "60"), times=1)
                result = self.zonepoint(config(*DOMAINS[:4], *later), extra_env=extra_env)
                self.assertEqual(result.status, 1, result.stderr)
                self.assertEqual(result.stdout.splitlines(),
                                 [f"SERVER IP: {IP}"] + sum((domain_lines(d, 1) for d in DOMAINS[:3]), [])
                                 + [f"checking {DOMAINS[3]}"])
                self.assertEqual(result.report, f'Post "https://{PROVIDER_HOST}{retrieve_path(DOMAINS[3])}": '
                                                "answered 503; a wait of 60 s would pass the run's 240 s bound"
                                                + added + "\n")
                self.assertEqual(self.calls(), [address_get()] + [retrieve_call(d) for d in DOMAINS[:3] for _ in (1, 2)]
                                 + [retrieve_call(DOMAINS[3])])


    def test_a_refusal_the_bound_kept_from_being_looked_into_is_named_as_it_came(self):
        # The edit of d03.net, sent again after a 503, is refused; the run has no time left to look
        # whether it was made. The refusal's answer ends with a line break, which the report's
        # line of what was never reached must not keep before its "; ".
        self.world.provider.zones["d03.net"][0]["content"] = OLD
        edit = "/api/json/v3/dns/edit/d03.net/2"
        for domain in DOMAINS[:2]:
            self.world.on(PROVIDER_HOST, retrieve_path(domain), limited(503, "60"), times=1)
        retrieves = []

        def second_limited(request):
            retrieves.append(request)
            return limited(503, "60") if len(retrieves) == 2 else self.world.provider.answer(request)

        self.world.on(PROVIDER_HOST, retrieve_path("d03.net"), second_limited)
        self.world.on(PROVIDER_HOST, edit, limited(503, "60"), times=1)
        self.world.on(PROVIDER_HOST, edit, json_answer({"status": "ERROR", "message": "Edit error"}, 400), times=1)
        result = self.zonepoint(config(*DOMAINS[:3], "d04.net"), extra_env=self.preloaded())
        self.assertEqual(result.status, 1, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-3:],
                         [f"https://{PROVIDER_HOST}{edit}", masked_body(IP, ""), wait_line(503, 60)])
        self.assertEqual(result.report, 'Response failed with status code: 400 and\nbody: {"status": "ERROR", '
                                        '"message": "Edit error"}; 1 domain never worked through: d04.net\n')
        self.assertEqual(self.calls()[-3:], [edit_call("d03.net", "2"), edit_call("d03.net", "2"),
                                             retrieve_call("d03.net")])


class ResentAAAAEdit(Case):
    zones = {"v6.net": [record("9", "v6.net", "2a01:4f8:c17:b8f::99", "AAAA")]}

    def test_the_record_looked_at_again_holds_the_address_in_any_spelling(self):
        # An AAAA record holds the address when it names the same 128 bits, however written.
        edit = "/api/json/v3/dns/edit/v6.net/9"
        refused = json_answer({"status": "ERROR", "message": "Edit error: We were unable to edit the DNS record."},
                              400)
        zone = self.world.provider.zones["v6.net"][0]

        def made_as(spelling):
            def answer(request):
                self.world.provider.answer(request)
                zone["content"] = spelling
                return limited(503, "0")
            return answer

        # (what the record holds when looked at again, the exit status)
        rows = [("2A01:04f8:0c17:0b8f:0:0:0:2", 0), ("2a01:4f8:c17:b8f::99", 1)]
        for spelling, status in rows:
            with self.subTest(spelling):
                self.world.requests.clear()
                self.world.script.clear()
                zone["content"] = "2a01:4f8:c17:b8f::99"
                self.world.on(PROVIDER_HOST, edit, made_as(spelling), times=1)
                self.world.on(PROVIDER_HOST, edit, refused, times=1)
                result = self.zonepoint(config({"domain": "v6.net", "types": ["AAAA"]}))
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(self.calls()[-3:], [edit_call("v6.net", "9")] * 2 + [retrieve_call("v6.net")])
                confirmed = f"v6.net: the edit sent again was refused; the record holds {ADDRESS6} already"
                self.assertEqual(confirmed in result.stdout.splitlines(), status == 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
