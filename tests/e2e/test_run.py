"""Whole runs: configuration, address lookup, reconciliation, output and exit status."""

import json
import os

from harness import (API_KEY, API_SECRET, IP, RETRIEVE_BODY, Case, address_get, config,
                     edit_body, edit_call, masked_body, record, retrieve_call)
from mockworld import ADDRESS_HOST, PROVIDER_HOST, Answer, json_answer

OLD = "198.51.100.1"
LONG = "m" * ((256 << 10) - 2)  # a message that ends where the reader's bound of 256 KiB does
DIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist")
# What a configuration error adds when .env does not begin as a JSON object.
HINT = (' (.env holds one JSON object, such as {"apikey": "pk1_...", "secretapikey": "sk1_...", '
        '"domains": ["example.com"]}')

ZONES = {
    "example.com": [
        record("10", "example.com", OLD),             # apex, stale
        record("11", "home.example.com", OLD),        # one label below, stale
        record("12", "www.example.com", IP),          # current
        record("13", "home.example.com", "10.0.0.1"),  # same name, later: this id wins
        record("14", "v6.example.com", "2001:db8::1", "AAAA"),
        record("15", "alias.example.com", "example.com", "CNAME"),
        record("16", "lower.example.com", OLD, "a"),  # type is exactly "A"
        record("17", "a.b.example.com", OLD),         # two labels below
        record("18", "*.example.com", OLD),
        record("19", "txt.example.com", OLD, "TXT"),
    ],
    "current.org": [record("20", "current.org", IP, ttl="300"), record("21", "mx.current.org", OLD, "MX")],
    "empty.net": [],
    "second.net": [record("30", "second.net", OLD), record("31", "Deep.Sub.SECOND.net", OLD)],
}


class Runs(Case):
    zones = ZONES

    def test_up_to_date_domains(self):
        cases = [
            ("current", "current.org"),  # A records hold the address, other members differ
            ("no records", "empty.net"),
        ]
        for name, domain in cases:
            with self.subTest(name):
                self.world.requests.clear()
                result = self.zonepoint(config(domain))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout,
                                 f"SERVER IP: {IP}\nchecking {domain}\n{domain} is up to date\n")
                self.assertEqual(self.calls(), [address_get(), retrieve_call(domain)])
                retrieve = self.requests(PROVIDER_HOST)[0]
                self.assertEqual(retrieve.body, RETRIEVE_BODY)

    def test_a_run_started_with_standard_input_closed_reads_its_files(self):
        # The first file opened then gets descriptor 0, which is a descriptor like any other.
        result = self.zonepoint(config("current.org"), stdin_closed=True)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, f"SERVER IP: {IP}\nchecking current.org\ncurrent.org is up to date\n", ""))

    def test_stale_records_are_edited(self):
        result = self.zonepoint(config("example.com"))
        self.assertEqual(result.status, 0, result.stderr)
        base = "https://api.porkbun.com/api/json/v3/dns/edit/example.com/"
        expected = [f"SERVER IP: {IP}", "checking example.com"]
        for record_id, name, sub in [("10", "example.com", ""), ("13", "home.example.com", "home"),
                                     ("17", "a.b.example.com", "a.b"), ("18", "*.example.com", "*")]:
            expected += [base + record_id, masked_body(IP, sub), '  {"status": "SUCCESS"}',
                         "UPDATED " + name]
        self.assertEqual(result.stdout, "\n".join(expected) + "\n")
        self.assertEqual(self.calls(), [address_get(), retrieve_call("example.com")] +
                         [edit_call("example.com", i) for i in ("10", "13", "17", "18")])
        self.assertEqual([e.body for e in self.edits()],
                         [edit_body(IP, s) for s in ("", "home", "a.b", "*")])
        zone = {r["id"]: r for r in self.world.provider.zones["example.com"]}
        self.assertEqual(zone["11"]["content"], OLD)  # the earlier record of the same name
        for untouched in ("14", "15", "16", "19"):
            self.assertEqual(zone[untouched], ZONES["example.com"][int(untouched) - 10])

    def test_several_domains_share_one_connection_per_host(self):
        domains = ["second.net", "current.org", "example.com", "second.net"]
        result = self.zonepoint(config(*domains))
        self.assertEqual(result.status, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([l for l in lines if l.startswith(("checking", "UPDATED"))], [
            "checking second.net", "UPDATED second.net", "UPDATED Deep.Sub.SECOND.net",
            "checking current.org", "checking example.com", "UPDATED example.com",
            "UPDATED home.example.com", "UPDATED a.b.example.com", "UPDATED *.example.com",
            "checking second.net"])
        self.assertEqual(lines[-1], "second.net is up to date")  # the first pass fixed it
        self.assertEqual(self.edits()[1].json()["name"], "Deep.Sub")
        self.assertEqual(len(self.world.requests), 1 + 4 + 6)
        self.assertEqual(dict(self.world.tunnels), {ADDRESS_HOST: 1, PROVIDER_HOST: 1})
        self.assertEqual(dict(self.world.handshakes), {ADDRESS_HOST: 1, PROVIDER_HOST: 1})

    def test_wire_form_of_requests(self):
        result = self.zonepoint(config("second.net"))
        self.assertEqual(result.status, 0, result.stderr)
        get, retrieve, edit = self.world.requests[:3]
        agent = self.user_agent()
        self.assertEqual(get.body, b"")
        for request in (get, retrieve, edit):
            names = sorted(k.lower() for k, _ in request.headers)
            with self.subTest(request.path):
                self.assertEqual(request.header("User-Agent"), agent)
                self.assertEqual(request.header("Accept-Encoding"), "gzip")
                self.assertEqual(request.header("Host"), request.host)
                self.assertFalse(request.chunked)
                if request.method == "GET":
                    self.assertEqual(names, ["accept-encoding", "host", "user-agent"])
                else:
                    self.assertEqual(names, ["accept-encoding", "content-length", "content-type",
                                             "host", "user-agent"])
                    self.assertEqual(request.header("Content-Type"), "application/json")
                    self.assertEqual(int(request.header("Content-Length")), len(request.body))

    def test_values_are_escaped_and_placed_as_path_segments(self):
        secret = API_SECRET + '<&>"\\\u2028'
        domain = "odd/na me?.com"
        self.world.provider.api_secret = secret
        self.world.provider.zones[domain] = [record("a/1", "www." + domain, OLD)]
        result = self.zonepoint({"secretapikey": secret, "apikey": API_KEY, "domains": [domain]})
        self.assertEqual(result.status, 0, result.stderr)
        escaped = API_SECRET.encode() + b'\\u003c\\u0026\\u003e\\"\\\\\\u2028'
        self.assertEqual(self.world.requests[1].path, "/api/json/v3/dns/retrieve/odd%2Fna%20me%3F.com")
        self.assertEqual(self.world.requests[1].body,
                         b'{"apikey":"' + API_KEY.encode() + b'","secretapikey":"' + escaped + b'"}')
        self.assertEqual(self.world.requests[2].path, "/api/json/v3/dns/edit/odd%2Fna%20me%3F.com/a%2F1")
        self.assertIn("https://api.porkbun.com/api/json/v3/dns/edit/odd%2Fna%20me%3F.com/a%2F1\n",
                      result.stdout)
        self.assertNotIn(secret, result.stdout)

    def test_gzip_answers_are_decoded(self):
        self.world.on(ADDRESS_HOST, "/", Answer(200, f"{IP}\n".encode(), gzip=True))
        body = json.dumps({"status": "SUCCESS", "records": [record("1", "x.empty.net", IP)]})
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/empty.net",
                      Answer(200, body.encode(), gzip=True))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, f"SERVER IP: {IP}\nchecking empty.net\nempty.net is up to date\n")

    def test_empty_domain_list_only_looks_up_the_address(self):
        result = self.zonepoint(config())
        self.assertEqual((result.status, result.stdout), (0, f"SERVER IP: {IP}\n"))
        self.assertEqual(self.calls(), [address_get()])
        self.assertEqual(dict(self.world.tunnels), {ADDRESS_HOST: 1})

    def test_address_answer_is_trimmed(self):
        self.world.address = f" \t{IP}\r\n\n"
        result = self.zonepoint(config("current.org"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], f"SERVER IP: {IP}")
        self.assertEqual(len(self.edits()), 0)

    def test_no_proxy_star_goes_direct(self):
        result = self.zonepoint(config(), extra_env={"NO_PROXY": "*", "HOSTALIASES": "/dev/null"})
        self.assertEqual(result.status, 1)
        self.assertTrue(result.report.startswith('Get "https://api.ipify.org": '), result.report)
        self.assertEqual(dict(self.world.tunnels), {})

    def test_proxy_exceptions_follow_the_upper_case_form(self):
        cases = [
            ("upper NO_PROXY wins over lower", {"NO_PROXY": "x.org", "no_proxy": "ipify.org"}, 0),
            ("lower alone counts", {"no_proxy": "ipify.org"}, 1),
            ("upper HTTPS_PROXY wins", {"HTTPS_PROXY": self.world.proxy_url,
                                        "https_proxy": "http://127.0.0.1:9"}, 0),
        ]
        for name, env, direct in cases:
            with self.subTest(name):
                self.world.tunnels.clear()
                result = self.zonepoint(config(), extra_env=dict(env, HOSTALIASES="/dev/null"))
                if direct:
                    self.assertEqual(result.status, 1)
                    self.assertEqual(dict(self.world.tunnels), {})
                else:
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual(dict(self.world.tunnels), {ADDRESS_HOST: 1})

    def test_other_members_are_ignored(self):
        env = config("current.org", extra={"x": [1, 2]}, domainz=5)
        result = self.zonepoint(env)
        self.assertEqual(result.status, 0, result.stderr)


class CommandLine(Case):
    zones = ZONES

    def test_help_and_version_touch_nothing(self):
        for args in (["--help"], ["-h"], ["--version"], ["--dry-run", "--help"], ["--version", "-n"]):
            with self.subTest(args):
                self.world.requests.clear()
                result = self.zonepoint(config("example.com"), args=args)
                self.assertEqual((result.status, result.stderr), (0, ""))
                if "--help" in args or "-h" in args:
                    self.assertTrue(result.stdout.startswith("usage: zonepoint "), result.stdout)
                    self.assertIn("--dry-run", result.stdout)
                else:
                    # The project version, or a package's: that of a commit after a tag.
                    self.assertRegex(result.stdout, r"^zonepoint \d+\.\d+\.\d+(\+\d+\.g[0-9a-f]{12}(\.dirty)?)?\n"
                                                    r"libcurl \S+ with OpenSSL/")
                self.assertEqual(self.world.requests, [])

    def test_other_arguments_are_refused_before_anything_is_read(self):
        for args, said in [(["-c", "/nonexistent/.env"], "unknown option: -c"),
                           (["--dry"], "unknown option: --dry"), (["update"], "unexpected argument: update"),
                           (["--dry-run", "x"], "unexpected argument: x")]:
            with self.subTest(args):
                self.world.requests.clear()
                result = self.zonepoint(env_bytes=b"not even JSON", args=args)
                self.assertEqual((result.status, result.stdout), (2, ""))
                self.assertTrue(result.stderr.startswith(f"zonepoint: {said}\nusage: zonepoint "), result.stderr)
                self.assertEqual(self.world.requests, [])

    def test_dry_run_shows_the_edits_and_sends_none(self):
        for flag in ("--dry-run", "-n"):
            with self.subTest(flag):
                self.world.requests.clear()
                result = self.zonepoint(config("example.com", "current.org"), args=[flag])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.edits(), [])
                self.assertEqual([c for c in self.calls()],
                                 [address_get(), retrieve_call("example.com"), retrieve_call("current.org")])
                lines = result.stdout.splitlines()
                self.assertEqual(lines[:2], [f"SERVER IP: {IP}", "checking example.com"])
                self.assertIn(f"would update home.example.com (record 13) from 10.0.0.1 to {IP}; "
                              "no edit sent (--dry-run)", lines)
                self.assertEqual(lines[-2:], ["checking current.org", "current.org is up to date"])
                self.assertFalse(any(line.startswith(("UPDATED", "https://")) for line in lines), lines)
        # A failure ends a dry run as it ends any run.
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/example.com", Answer(503, b"busy"))
        result = self.zonepoint(config("example.com"), args=["--dry-run"])
        self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: busy\n")


class ConfigurationFailures(Case):
    zones = ZONES

    def test_bad_configuration_files(self):
        cases = [
            ("empty", b"", ".env: unexpected end of JSON input"),
            ("cut off", b'{"secretapikey": "sk1_e2e_sec', ".env: unexpected end of JSON input"),
            ("array", b"[1, 2]", ".env: JSON top level is array, not an object" + HINT + ")"),
            ("string", b'"x"', ".env: JSON top level is string, not an object" + HINT + ")"),
            ("KEY=value lines", b"SECRETAPIKEY=sk1_e2e_secret_9c2a77\nAPIKEY=pk1_x\n",
             ".env: parse error at line 1, column 1: syntax error while parsing value - invalid literal"
             + HINT + ", not KEY=value lines)"),
            ("a string holding the reader's own words", b'{"secretapikey": "sk1_x\'; expected ' +
             API_SECRET.encode() + b'\x01"}',
             ".env: parse error at line 1, column 57: syntax error while parsing value - invalid string: "
             "control character U+0001 (SOH) must be escaped to \\u0001"),
            ("the sample as it is", open(os.path.join(DIST, "env.example"), "rb").read(),
             '.env: member "secretapikey" still holds the sample\'s placeholder: put your key from '
             "Porkbun's API Access page (porkbun.com/account/api) there"),
            ("keys swapped", json.dumps({**config(), "secretapikey": API_KEY, "apikey": API_SECRET}).encode(),
             '.env: the keys are the wrong way round: "apikey" holds the secret key (sk1_...) and '
             '"secretapikey" the API key (pk1_...); swap their values'),
            ("the secret key twice", json.dumps({**config(), "apikey": API_SECRET}).encode(),
             '.env: member "apikey" holds a secret key (sk1_...): put the API key (pk1_...) there '
             'and the secret key in "secretapikey"'),
            ("the API key twice", json.dumps({**config(), "secretapikey": API_KEY}).encode(),
             '.env: member "secretapikey" holds an API key (pk1_...): put the secret key (sk1_...) '
             'there and the API key in "apikey"'),
            ("null", b"null", '.env: member "secretapikey" is missing'),
            ("trailing data", b'{"a": 1} {}', None),
            ("secret number", json.dumps({"secretapikey": 5, "apikey": "k", "domains": []}).encode(),
             '.env: member "secretapikey" is number, not a string'),
            ("key missing", json.dumps({"secretapikey": "s", "domains": []}).encode(),
             '.env: member "apikey" is missing'),
            ("domains object", json.dumps({"secretapikey": "s", "apikey": "k", "domains": {}}).encode(),
             '.env: member "domains" is object, not an array'),
            ("domains missing", json.dumps({"secretapikey": "s", "apikey": "k"}).encode(),
             '.env: member "domains" is missing, not an array'),
            ("names are case-sensitive", json.dumps({"SecretApiKey": "s", "apikey": "k", "domains": []}).encode(),
             '.env: member "secretapikey" is missing'),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                result = self.zonepoint(env_bytes=content)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, "")
                if message:
                    self.assertEqual(result.report, message + "\n")
                self.assertEqual(self.world.requests, [])
                self.assertEqual(dict(self.world.tunnels), {})

    def test_missing_env_file(self):
        result = self.zonepoint()
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, "open .env: no such file or directory\n")

    def test_report_is_dated_in_local_time(self):
        import time
        # The wall clock before and after the run: the report's second lies between, inclusive.
        before = time.clock_gettime(time.CLOCK_REALTIME)
        result = self.zonepoint(extra_env={"TZ": "ZPT-14"})  # UTC+14, with or without zone files
        after = time.clock_gettime(time.CLOCK_REALTIME)
        stamps = {time.strftime("%Y/%m/%d %H:%M:%S ", time.gmtime(t + 14 * 3600))
                  for t in range(int(before), int(after) + 1)}
        self.assertIn(result.stderr[:20], stamps)

    def test_env_is_a_directory(self):
        os.makedirs(os.path.join(self.work.name, "run", ".env"))
        result = self.zonepoint()
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, "read .env: is a directory\n")

    def test_last_of_duplicate_members_counts(self):
        text = ('{"secretapikey": "wrong", "secretapikey": "%s", "apikey": "%s", "domains": []}'
                % (API_SECRET, API_KEY))
        result = self.zonepoint(env_bytes=text.encode())
        self.assertEqual(result.status, 0, result.stderr)

    def test_non_string_domain_fails_when_reached(self):
        result = self.zonepoint(config("current.org", 7, "example.com"))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, f"SERVER IP: {IP}\nchecking current.org\ncurrent.org is up to date\n")
        self.assertEqual(result.report, '.env: element 1 of "domains" is number, not a string\n')
        self.assertEqual(self.calls(), [address_get(), retrieve_call("current.org")])


class ExchangeFailures(Case):
    zones = ZONES

    def test_address_service_status(self):
        self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
        result = self.zonepoint(config("example.com"))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: busy\n")
        self.assertEqual(self.calls(), [address_get()])

    def test_bad_address_answers(self):
        cases = ["", "<html><body>rate limited</body></html>", "2001:db8::1", "1.2.3", "1.2.3.4.5",
                 "256.1.1.1", "01.2.3.4", "1.2.3.4 5.6.7.8", "0x1.2.3.4",
                 # well formed, but no service can see the machine there
                 "0.0.0.0\n", "10.1.2.3", "127.0.0.1", "192.168.1.1", "255.255.255.255"]
        for answer in cases:
            with self.subTest(answer):
                self.world.address = answer
                self.world.requests.clear()
                result = self.zonepoint(config("example.com"))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertIn("the public address service answered", result.report)
                self.assertEqual(self.calls(), [address_get()])

    def test_status_boundary(self):
        cases = [(299, 0), (300, 1), (404, 1)]
        for status, exit_status in cases:
            with self.subTest(status):
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/empty.net",
                              json_answer({"status": "SUCCESS", "records": []}, status))
                result = self.zonepoint(config("empty.net"))
                self.assertEqual(result.status, exit_status)
                if exit_status:
                    self.assertEqual(result.report, f"Response failed with status code: {status} and\n"
                                     'body: {"status": "SUCCESS", "records": []}\n')

    def test_empty_error_body(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/empty.net", Answer(404, b""))
        result = self.zonepoint(config("empty.net", "example.com"))
        self.assertEqual(result.report, "Response failed with status code: 404 and\nbody: \n")
        self.assertEqual(result.stdout, f"SERVER IP: {IP}\nchecking empty.net\n")

    def test_wrong_credentials(self):
        result = self.zonepoint({"secretapikey": "nope", "apikey": API_KEY, "domains": ["empty.net"]})
        self.assertEqual(result.report, "Response failed with status code: 400 and\n"
                         'body: {"status": "ERROR", "message": "Invalid API key. (002)"}\n')

    def test_edit_failures(self):
        url = "https://api.porkbun.com/api/json/v3/dns/edit/second.net/30"
        head = f"SERVER IP: {IP}\nchecking second.net\n{url}\n{masked_body(IP, '')}\n"
        cases = [
            ("status 400", json_answer({"status": "ERROR", "message": "Invalid record ID."}, 400),
             head, 'Response failed with status code: 400 and\n'
                   'body: {"status": "ERROR", "message": "Invalid record ID."}\n'),
            ("refused in the body", json_answer({"status": "ERROR", "message": "Edit failed."}),
             head + '  {"status": "ERROR", "message": "Edit failed."}\n',
             "edit of second.net refused: status ERROR: Edit failed.\n"),
            ("any status but SUCCESS", json_answer({"status": "FAILED"}),
             head + '  {"status": "FAILED"}\n', "edit of second.net refused: status FAILED\n"),
        ]
        # A refusal is one whatever follows it, and however long the answer.
        refusal = b'{"status":"ERROR","message":"Edit failed."'
        for name, answer, said in [
                ("then an HTML comment", refusal + b"}<!-- served by cache -->", ": Edit failed."),
                ("then a second object", refusal + b'}{"status":"SUCCESS"}', ": Edit failed."),
                ("cut short before its brace", refusal, ": Edit failed."),
                ("a NUL in the message", b'{"status":"ERROR","message":"a\x00b"}', ""),
                ("over 1 MiB", refusal + b',"padding":"' + b"x" * (2 << 20) + b'"}', ": Edit failed."),
                # Its message first, as Porkbun writes its answers.
                ("a message of 256 KiB - 2 first", json.dumps({"message": LONG, "status": "ERROR"}).encode(),
                 ": " + LONG[:16384] + f"... [{len(LONG) - 16384} more bytes not shown, {len(LONG)} in all]")]:
            shown = answer[:16384].replace(b"\x00", b"\\x00").decode()
            if len(answer) > 16384:
                shown += f"... [{len(answer) - 16384} more bytes not shown, {len(answer)} in all]"
            cases.append((name, Answer(200, answer), head + "  " + shown + "\n",
                          f"edit of second.net refused: status ERROR{said}\n"))
        for name, answer, stdout, report in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/second.net/30", answer)
                result = self.zonepoint(config("second.net", "example.com"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.report, report)
                self.assertEqual(len(self.edits()), 1)  # the second record is not sent

    def test_edit_answer_that_is_not_json_is_accepted(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/second.net/30", Answer(200, b"OK"))
        result = self.zonepoint(config("second.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("\n  OK\nUPDATED second.net\n", result.stdout)

    def test_bad_retrieve_answers(self):
        where = "retrieve answer for empty.net: "
        cases = [
            ("not JSON", b"<html>oops</html>", None),
            ("array", b"[]", "JSON top level is array, not an object"),
            ("records missing", b'{"status":"SUCCESS"}', where + 'member "records" is missing, not an array'),
            ("records null", b'{"records":null}', where + 'member "records" is null, not an array'),
            ("records object", b'{"records":{}}', where + 'member "records" is object, not an array'),
            ("record a string", b'{"records":["x"]}', where + "record 0 is string, not an object"),
            ("type a number", b'{"records":[{"type":1}]}', where + 'record 0: member "type" is number, not a string'),
            ("content missing", b'{"records":[{"type":"A"}]}', where + 'record 0: member "content" is missing'),
            ("id missing after good ones",
             json.dumps({"records": [record("1", "empty.net", OLD),
                                     {"type": "A", "content": OLD, "name": "x"}]}).encode(),
             where + 'record 1: member "id" is missing'),
            ("name outside the domain", json.dumps({"records": [record("1", "example.org", OLD)]}).encode(),
             where + "record example.org (id 1) is not in the domain empty.net"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/empty.net", Answer(200, body))
                result = self.zonepoint(config("empty.net", "example.com"))
                self.assertEqual((result.status, result.stdout), (1, f"SERVER IP: {IP}\nchecking empty.net\n"))
                if message:
                    self.assertEqual(result.report, message + "\n")
                self.assertEqual(self.edits(), [])
                self.assertEqual(len(self.world.requests), 2)

    def test_refused_tunnel_is_a_transport_error(self):
        self.world.refuse.add(ADDRESS_HOST)
        # Only a failed certificate check speaks of the roots, even when none could be read.
        missing = os.path.join(self.work.name, "missing")
        for env in ({}, {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": missing}):
            with self.subTest(env):
                result = self.zonepoint(config("example.com"), extra_env=env)
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertTrue(result.report.startswith('Get "https://api.ipify.org": '), result.report)
                self.assertNotIn("trusted certificate", result.report)


class TrustStore(Case):
    zones = {"empty.net": []}

    def test_where_roots_are_found(self):
        import shutil
        from harness import certs
        named = os.path.join(self.work.name, "roots")
        os.mkdir(named)
        shutil.copy(certs().ca_file, os.path.join(named, "my-root.crt"))  # not hash-named
        missing = os.path.join(self.work.name, "missing.pem")
        # A FIFO beside the root is passed over, not waited on.
        with_fifo = os.path.join(self.work.name, "with-fifo")
        os.mkdir(with_fifo)
        shutil.copy(certs().ca_file, os.path.join(with_fifo, "root.crt"))
        os.mkfifo(os.path.join(with_fifo, "a-fifo.crt"))
        cases = [
            ("a FIFO beside the root", {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": with_fifo}, 0),
            ("file", {}, 0),
            ("any file name in a directory", {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": named}, 0),
            ("among the system's roots", {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": f"/etc/ssl/certs:{named}"}, 0),
            ("system roots only", {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": "/etc/ssl/certs"}, 1),
            ("another CA only", {"SSL_CERT_FILE": certs().leaf(ADDRESS_HOST, "unknown-ca")[0]}, 1),
            ("nothing readable", {"SSL_CERT_FILE": missing}, 1),
        ]
        for name, env, status in cases:
            with self.subTest(name):
                result = self.zonepoint(config("empty.net"), extra_env=env)
                self.assertEqual(result.status, status, result.stderr)
                if status:
                    self.assertIn("SSL certificate problem: unable to get local issuer certificate",
                                  result.report)
                if name == "nothing readable":  # the report says where it looked
                    self.assertTrue(result.report.endswith(
                        f" (no trusted certificate could be read from {missing}, {self.empty_dir})\n"),
                        result.report)
                if name == "another CA only":  # a certificate was read, just not the one needed
                    self.assertNotIn("no trusted certificate", result.report)
