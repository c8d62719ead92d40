"""Health pings: Healthchecks.io and Uptime Kuma told how each run ended."""

import itertools
import json
import os
import re
import urllib.parse

import slowdown
from harness import API_KEY, API_SECRET, IP, PING_FAILED, STAMP, Case, Result, config, record
from mockworld import ADDRESS_HOST, HEALTHCHECKS_HOST, KUMA_HOST, PROVIDER_HOST, Answer

UUID = "5f3a9c1e-7b2d-4e8f-a6c0-91d2b3e4f5a6"
TOKEN = "Kq7TzP3xWm"
HEALTHCHECKS = f"https://{HEALTHCHECKS_HOST}/{UUID}"
KUMA = f"https://{KUMA_HOST}/api/push/{TOKEN}"
OLD = "198.51.100.1"
RETRIEVE = "/api/json/v3/dns/retrieve/missing.net"
KUMA_MESSAGE_BYTES = 1024  # the most of a report that Uptime Kuma's URL carries


def pinged(config_value: dict, **pings) -> dict:
    config_value.update({"healthchecks": HEALTHCHECKS, "uptimekuma": KUMA} if not pings else pings)
    return config_value


def query(path: str):
    """A ping's path and its query's members, decoded: a raw "&" or space in a value would show."""
    path, _, text = path.partition("?")
    return path, urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=bool(text))


def kuma_up():
    return query(f"/api/push/{TOKEN}?status=up&msg=OK")


def kuma_down(report: str):
    """Uptime Kuma's ping for a failed run: the report without its line end."""
    return f"/api/push/{TOKEN}", [("status", "down"), ("msg", report.rstrip("\n"))]


class Pings(Case):
    zones = {"ok.net": [record("1", "ok.net", IP)], "stale.net": [record("2", "stale.net", OLD)]}

    def sent(self):
        """(method, host, path, body) of every ping, in order."""
        return [(r.method, r.host, query(r.path) if r.host == KUMA_HOST else r.path, r.body)
                for r in self.world.pings()]

    def test_a_good_run_pings_both_after_its_last_call(self):
        result = self.zonepoint(pinged(config("ok.net", "stale.net")))
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertEqual(self.sent(), [
            ("GET", HEALTHCHECKS_HOST, f"/{UUID}", b""),
            ("GET", KUMA_HOST, kuma_up(), b""),
        ])
        self.assertEqual([r.host for r in self.world.requests[-3:]], [PROVIDER_HOST, HEALTHCHECKS_HOST, KUMA_HOST])
        self.assertEqual(self.world.requests[-2].header("User-Agent"),
                         self.world.requests[0].header("User-Agent"))

    def test_a_failed_run_sends_its_report(self):
        # a one-line report, and the status report that spans two lines
        long = Answer(500, b"x" * 3000)
        rows = [("the address", lambda: self.world.on(ADDRESS_HOST, "/", Answer(200, b"no address"))),
                ("the provider", lambda: None),
                ("a long body", lambda: self.world.on(PROVIDER_HOST, RETRIEVE, long))]
        for name, fault in rows:
            with self.subTest(name):
                self.world.requests.clear()
                self.world.script.clear()
                fault()
                result = self.zonepoint(pinged(config("missing.net")))
                self.assertEqual(result.status, 1)
                self.assertRegex(result.stderr, STAMP)
                self.assertEqual(self.sent(), [
                    ("POST", HEALTHCHECKS_HOST, f"/{UUID}/fail", result.stderr.encode()),
                    ("GET", KUMA_HOST, kuma_down(result.stderr[:KUMA_MESSAGE_BYTES]), b""),
                ])
                self.assertEqual(len(result.stderr) > KUMA_MESSAGE_BYTES, name == "a long body")
                # on the wire: every byte but the unreserved ones escaped, in upper case
                report = result.stderr[:KUMA_MESSAGE_BYTES].rstrip("\n")
                self.assertEqual(self.world.pings()[1].path,
                                 f"/api/push/{TOKEN}?status=down&msg=" + urllib.parse.quote(report, safe=""))
                self.assertEqual(self.world.pings()[0].header("Content-Type"), "text/plain; charset=utf-8")

    def test_keys_a_peer_echoes_are_masked_in_all_shown_and_sent(self):
        # Porkbun's refusal quotes the request body back: as it came, inside a JSON string, URL-encoded.
        echoes = [("as sent", lambda body: body),
                  ("in a JSON string", lambda body: json.dumps({"message": body.decode()}).encode()),
                  ("URL-encoded", lambda body: urllib.parse.quote(body).encode())]
        calls = [("retrieve", "missing.net", RETRIEVE),
                 ("edit", "stale.net", "/api/json/v3/dns/edit/stale.net/2")]
        for (echo, form), (call, domain, path) in itertools.product(echoes, calls):
            with self.subTest(echo=echo, call=call):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, path, lambda request, form=form: Answer(400, form(request.body)))
                result = self.zonepoint(pinged(config(domain)))
                self.assertEqual(result.status, 1)
                self.assertIn("********", result.stderr)
                sent = [text for r in self.world.pings() for text in (r.path, r.body.decode())]
                kuma_msg = dict(query(self.world.pings()[1].path)[1])["msg"]
                for key in (API_KEY, API_SECRET):
                    for where, text in [("stdout", result.stdout), ("stderr", result.stderr),
                                        ("Uptime Kuma's message", kuma_msg), *(("a ping", t) for t in sent)]:
                        self.assertNotIn(key, text, where)
                self.assertEqual(self.sent()[0], ("POST", HEALTHCHECKS_HOST, f"/{UUID}/fail", result.stderr.encode()))

    def test_an_internal_error_after_reading_env_is_a_failure_too(self):
        shim = os.environ.get("ZONEPOINT_EASY_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_EASY_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        result = self.zonepoint(pinged(config("ok.net")), internal_error_ok=True, extra_env={
            "LD_PRELOAD": shim, "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"})
        self.assertEqual((result.status, result.stdout), (2, ""))
        self.assertEqual(STAMP.sub("", result.stderr), "zonepoint: internal error: curl_easy_init failed\n")
        self.assertEqual(self.sent(), [
            ("POST", HEALTHCHECKS_HOST, f"/{UUID}/fail", result.stderr.encode()),
            ("GET", KUMA_HOST, kuma_down(result.stderr), b""),
        ])

    def test_libcurl_out_of_memory(self):
        shim = os.environ.get("ZONEPOINT_EASY_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_EASY_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        ok, failed = pinged(config("ok.net")), pinged(config("missing.net"))
        getinfo = "internal error: curl_easy_getinfo(2097154): Out of memory"  # the answer's status
        # (the libcurl function that fails at every call, .env, the status, standard error undated)
        rows = [("curl_easy_init", config("ok.net"), 2,  # no ping: no client made for them
                 ["zonepoint: internal error: curl_easy_init failed"]),
                ("curl_global_init", ok, 2, ["zonepoint: internal error: curl_global_init failed"]),
                ("curl_easy_getinfo", ok, 2, [f"zonepoint: {getinfo}",
                                              f"Healthchecks ping to https://{HEALTHCHECKS_HOST} failed: {getinfo}",
                                              f"Uptime Kuma ping to https://{KUMA_HOST} failed: {getinfo}"]),
                ("curl_slist_append", ok, 2, ["zonepoint: internal error: std::bad_alloc",
                                              f"Healthchecks ping to https://{HEALTHCHECKS_HOST} failed: "
                                              "internal error: std::bad_alloc",
                                              f"Uptime Kuma ping to https://{KUMA_HOST} failed: "
                                              "internal error: std::bad_alloc"]),
                # a transfer that fails with nothing in the error buffer is named by its code
                ("curl_easy_perform", ok, 1, ['Get "https://api.ipify.org": Out of memory',
                                              f"Healthchecks ping to https://{HEALTHCHECKS_HOST} failed: Out of memory",
                                              f"Uptime Kuma ping to https://{KUMA_HOST} failed: Out of memory"]),
                # Uptime Kuma's message cannot be encoded: no ping goes at all
                ("curl_easy_escape", failed, 1, ["health pings failed: std::bad_alloc"])]
        checked = self.check_invariants

        def before_pings_line(result, **how):
            # the pings' own line of failure comes last, after a report it leaves as it is
            stderr = re.sub(r"^\S+ \S+ health pings failed: .*\n\Z", "", result.stderr, flags=re.M)
            checked(Result(result.status, result.stdout, stderr), **how)

        stamps = re.compile(STAMP.pattern, re.M)
        for function, env, status, lines in rows:
            with self.subTest(function):
                self.world.requests.clear()
                self.check_invariants = before_pings_line
                try:
                    result = self.zonepoint(env, internal_error_ok=True, extra_env={
                        "LD_PRELOAD": shim, "ZONEPOINT_EASY_SHIM_FAILS": function,
                        "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"})
                finally:
                    self.check_invariants = checked
                self.assertEqual(result.status, status)
                shown = stamps.sub("", result.stderr).splitlines()
                self.assertEqual(shown[-len(lines):] if status == 1 else shown, lines)
                self.assertEqual(len(self.sent()), 2 if function == "curl_easy_getinfo" else 0)

    def test_each_service_alone_and_healthchecks_queries(self):
        # (the members, then the pings of a good run and of a failed run as functions of its report)
        rows = [({"healthchecks": HEALTHCHECKS + "/"}, [("GET", HEALTHCHECKS_HOST, f"/{UUID}/")],
                 lambda report: [("POST", HEALTHCHECKS_HOST, f"/{UUID}/fail")]),
                ({"healthchecks": HEALTHCHECKS + "?rid=x"}, [("GET", HEALTHCHECKS_HOST, f"/{UUID}?rid=x")],
                 lambda report: [("POST", HEALTHCHECKS_HOST, f"/{UUID}/fail?rid=x")]),
                ({"uptimekuma": KUMA}, [("GET", KUMA_HOST, kuma_up())],
                 lambda report: [("GET", KUMA_HOST, kuma_down(report))]),
                ({"uptimekuma": KUMA + "#monitor"}, [("GET", KUMA_HOST, kuma_up())],
                 lambda report: [("GET", KUMA_HOST, kuma_down(report))])]
        for pings, good, failed in rows:
            with self.subTest(pings):
                for domain, want in (("ok.net", lambda report: good), ("missing.net", failed)):
                    self.world.requests.clear()
                    result = self.zonepoint(pinged(config(domain), **pings))
                    self.assertEqual([ping[:3] for ping in self.sent()], want(result.stderr))

    def test_a_ping_that_fails_is_one_line_and_changes_no_status(self):
        # (what the service does, the reason the line gives: a pattern, as libcurl words its own)
        rows = [
            (Answer(500, b"oops"), "answered 500"),
            (Answer(404, b"not found"), "answered 404"),  # no such check
            (Answer(fault="reset"), ".*[Rr]eset.*"),
            (Answer(302, b"", [("Location", f"http://{HEALTHCHECKS_HOST}/{UUID}/moved")]),
             re.escape(f"refused to follow a redirect to a non-https URL: http://{HEALTHCHECKS_HOST}")),
            (Answer(302, b"", [("Location", f"/{UUID}/again")]), "stopped after 10 redirects"),
            (Answer(300, b"choices"), "answered 300"),  # the first status past success
            # an answer cut short after its head: taken as a status, failed as a read
            (Answer(200, b"x" * 4000, fault="reset-body"), "reading the answer: .*[Rr]eset.*"),
        ]
        for domain, status in (("ok.net", 0), ("missing.net", 1)):
            for answer, reason in rows:
                with self.subTest(domain=domain, reason=reason):
                    self.world.requests.clear()
                    self.world.script.clear()
                    self.world.on(HEALTHCHECKS_HOST, re.compile(".*"), answer)
                    result = self.zonepoint(pinged(config(domain)))
                    self.assertEqual(result.status, status)
                    lines = PING_FAILED.findall(result.stderr)
                    self.assertEqual(len(lines), 1, result.stderr)
                    origin = re.escape(f"https://{HEALTHCHECKS_HOST}")
                    self.assertRegex(STAMP.sub("", lines[0]), f"^Healthchecks ping to {origin} failed: {reason}\n$")
                    self.assertTrue(result.stderr.endswith(lines[0]))
                    self.assertNotIn(UUID, result.stderr)
                    self.assertNotIn(TOKEN, result.stderr)
                    # the other service is still told
                    self.assertEqual(self.world.pings()[-1].host, KUMA_HOST)

    def test_a_ping_that_succeeds_says_nothing(self):
        for status in (200, 204, 299):
            with self.subTest(status):
                self.world.requests.clear()
                self.world.script.clear()
                self.world.on(HEALTHCHECKS_HOST, re.compile(".*"), Answer(status, b""))
                result = self.zonepoint(pinged(config("ok.net")))
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertEqual(len(self.world.pings()), 2)

    def test_a_service_that_cannot_be_reached_is_named_by_scheme_and_host(self):
        self.world.refuse.add(KUMA_HOST)
        result = self.zonepoint(pinged(config("ok.net")))
        self.assertEqual(result.status, 0)
        self.assertRegex(result.stderr, r"^\S+ \S+ Uptime Kuma ping to https://kuma\.example\.net failed: "
                         r"CONNECT tunnel failed, response 502\n$")

    def test_a_url_in_a_reason_is_cut_to_its_origin(self):
        # libcurl quotes a proxy it cannot use as it was given, its path and query too; a ping's
        # line keeps of each URL in its reason the scheme and host, and the text around it
        rows = [("htps://127.0.0.1:3128/a/b", "Unsupported proxy scheme for 'htps://127.0.0.1:3128'"),
                ("htps://127.0.0.1:3128?q=1 x", "Unsupported proxy syntax in 'htps://127.0.0.1:3128 x'"),
                ("htps:///a/b", "Unsupported proxy scheme for 'htps://'")]  # no host at all
        for proxy, reason in rows:
            with self.subTest(proxy):
                result = self.zonepoint(pinged(config("ok.net")), extra_env={"HTTPS_PROXY": proxy})
                self.assertEqual(result.status, 1)
                lines = PING_FAILED.findall(result.stderr)
                self.assertEqual(len(lines), 2, result.stderr)
                for line, (service, host) in zip(lines, (("Healthchecks", HEALTHCHECKS_HOST),
                                                         ("Uptime Kuma", KUMA_HOST))):
                    # libcurl 8 adds its reason after the quoted proxy
                    self.assertRegex(STAMP.sub("", line), "^" + re.escape(f"{service} ping to https://{host} "
                                                                          f"failed: {reason}") + r"(: [^\n]*)?\n$")

    def test_a_dry_run_pings_nothing(self):
        for domain in ("stale.net", "missing.net"):
            with self.subTest(domain):
                self.world.requests.clear()
                self.zonepoint(pinged(config(domain)), args=("--dry-run",))
                self.assertEqual(self.sent(), [])
                self.assertTrue(self.world.requests)

    def test_http_is_accepted_for_a_service_on_the_lan(self):
        lan = f"http://127.0.0.1:{self.world.port}"
        for domain, kuma_path in (("ok.net", kuma_up()), ("missing.net", None)):
            with self.subTest(domain):
                self.world.requests.clear()
                result = self.zonepoint(pinged(config(domain), healthchecks=f"{lan}/ping/{UUID}",
                                               uptimekuma=f"{lan}/api/push/{TOKEN}"))
                pings = self.world.pings()
                self.assertEqual([(r.protocol, r.method) for r in pings],
                                 [("plain", "GET" if kuma_path else "POST"), ("plain", "GET")])
                if kuma_path:
                    self.assertEqual((result.status, result.stderr), (0, ""))
                    self.assertEqual([pings[0].path, query(pings[1].path)], [f"/ping/{UUID}", kuma_path])
                else:
                    self.assertEqual(result.status, 1)
                    self.assertEqual([pings[0].path, query(pings[1].path)],
                                     [f"/ping/{UUID}/fail", kuma_down(result.stderr)])
                    self.assertEqual(pings[0].body, result.stderr.encode())

    def test_a_refused_configuration_pings_nothing(self):
        allows_hc = ('an https:// URL, or http://, without user information, such as '
                     '"https://hc-ping.com/UUID"')
        allows_kuma = ('an https:// URL, or http://, without user information or query, such as '
                       '"https://kuma.example.net/api/push/TOKEN"')
        rows = [
            ("healthchecks", 5, 'is number, not a string'),
            ("healthchecks", f"hc-ping.com/{UUID}", "is not a URL (Bad scheme)"),
            ("healthchecks", "https://", "is not a URL (No host part in the URL)"),
            ("healthchecks", f"ftp://{HEALTHCHECKS_HOST}/{UUID}", 'has the scheme "ftp"'),
            ("healthchecks", f"https://me:{TOKEN}@{HEALTHCHECKS_HOST}/{UUID}",
             'holds user information ("user:password@")'),
            ("uptimekuma", f"https://{TOKEN}@{KUMA_HOST}/api/push/x", 'holds user information ("user:password@")'),
            ("uptimekuma", KUMA + "?status=up&msg=OK&ping=",
             'has a query ("?..."), where the run writes its own "?status=...&msg=..."'),
            ("uptimekuma", None, "is null, not a string"),
        ]
        for member, value, what in rows:
            with self.subTest(member=member, value=value):
                self.world.requests.clear()
                result = self.zonepoint(pinged(config("stale.net"), **{member: value}))
                self.assertEqual((result.status, result.stdout), (1, ""))
                allows = allows_hc if member == "healthchecks" else allows_kuma
                self.assertEqual(result.report, f'.env: member "{member}" {what}; allowed: {allows}\n')
                self.assertEqual(self.world.requests, [])
