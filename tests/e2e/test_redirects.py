"""Redirects: method rules, the ten-request limit, and never leaving https."""

import re

from harness import IP, RETRIEVE_BODY, Case, config, record
from mockworld import ADDRESS_HOST, OTHER_HOST, PROVIDER_HOST, Answer, json_answer

RETRIEVE = "/api/json/v3/dns/retrieve/empty.net"
UP_TO_DATE = f"SERVER IP: {IP}\nchecking empty.net\nempty.net is up to date\n"


def moved(status: int, location: str) -> Answer:
    return Answer(status, b"moved", [("Location", location)])


class Redirects(Case):
    zones = {"empty.net": [record("1", "empty.net", IP)]}

    def test_post_redirect_method_rules(self):
        records = json_answer({"status": "SUCCESS", "records": []})
        cases = [(301, "GET", b""), (302, "GET", b""), (303, "GET", b""),
                 (307, "POST", RETRIEVE_BODY), (308, "POST", RETRIEVE_BODY)]
        for status, method, body in cases:
            with self.subTest(status):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE, moved(status, f"https://{OTHER_HOST}/moved?x=1"))
                self.world.on(OTHER_HOST, "/moved?x=1", records)
                result = self.zonepoint(config("empty.net"))
                self.assertEqual((result.status, result.stdout), (0, UP_TO_DATE), result.stderr)
                again = self.requests(OTHER_HOST)[0]
                self.assertEqual((again.method, again.body), (method, body))
                if method == "GET":
                    self.assertIsNone(again.header("Content-Type"))
                    self.assertIsNone(again.header("Content-Length"))
                else:
                    self.assertEqual(again.header("Content-Type"), "application/json")

    def test_relative_location_on_a_get(self):
        self.world.on(ADDRESS_HOST, "/", moved(302, "/v4?format=text"))
        self.world.on(ADDRESS_HOST, "/v4?format=text", Answer(200, IP.encode()))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual((result.status, result.stdout), (0, UP_TO_DATE), result.stderr)
        self.assertEqual([r.path for r in self.requests(ADDRESS_HOST)], ["/", "/v4?format=text"])
        self.assertEqual(self.world.tunnels[ADDRESS_HOST], 1)

    def test_location_in_any_case_and_only_from_the_final_answer(self):
        early = b"HTTP/1.1 103 Early Hints\r\nLocation: /early\r\n\r\n"
        cases = [
            ("lower case", Answer(302, b"moved", [("location", "/v4")]), ["/", "/v4"], 0),
            ("upper case", Answer(302, b"moved", [("LOCATION", "/v4")]), ["/", "/v4"], 0),
            ("no space after the colon", Answer(302, b"moved", [(f"Location:https://{ADDRESS_HOST}/v4", None)]),
             ["/", "/v4"], 0),
            # An interim answer's Location is not the final answer's: a 302 without one is the
            # answer itself.
            ("interim Location", Answer(302, b"moved", interim=early), ["/"], 1),
        ]
        self.world.on(ADDRESS_HOST, "/v4", Answer(200, IP.encode()))
        self.world.on(ADDRESS_HOST, "/early", Answer(200, IP.encode()))
        for name, answer, paths, status in cases:
            with self.subTest(name):
                self.world.requests.clear()
                self.world.on(ADDRESS_HOST, "/", answer, times=1)
                result = self.zonepoint(config("empty.net"))
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual([r.path for r in self.requests(ADDRESS_HOST)], paths)
                if status:
                    self.assertEqual(result.report, "Response failed with status code: 302 and\nbody: moved\n")

    def test_ten_requests_at_most(self):
        self.world.on(ADDRESS_HOST, re.compile(r"/hop\d*"),
                      lambda r: moved(302, "/hop%d" % (int(r.path[4:] or 0) + 1)))
        self.world.on(ADDRESS_HOST, "/", moved(302, "/hop"))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, 'Get "https://api.ipify.org/hop9": stopped after 10 redirects\n')
        self.assertEqual(len(self.requests(ADDRESS_HOST)), 10)
        self.assertEqual(self.requests(PROVIDER_HOST), [])

    def test_nine_redirects_are_followed(self):
        self.world.on(ADDRESS_HOST, re.compile(r"/hop[1-8]"),
                      lambda r: moved(301, "/hop%d" % (int(r.path[4:]) + 1)))
        self.world.on(ADDRESS_HOST, "/", moved(301, "/hop1"))
        self.world.on(ADDRESS_HOST, "/hop9", Answer(200, IP.encode()))
        result = self.zonepoint(config())
        self.assertEqual((result.status, result.stdout), (0, f"SERVER IP: {IP}\n"), result.stderr)
        self.assertEqual(len(self.requests(ADDRESS_HOST)), 10)

    def test_redirect_to_plain_http_is_refused(self):
        for status in (302, 307):
            with self.subTest(status):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE, moved(status, f"http://{OTHER_HOST}/leak"))
                result = self.zonepoint(config("empty.net"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.report,
                                 f'Post "https://{PROVIDER_HOST}{RETRIEVE}": refused to follow a redirect '
                                 f'to a non-https URL: http://{OTHER_HOST}/leak\n')
                self.assertEqual([r for r in self.world.requests if r.protocol == "plain"], [])
                self.assertEqual(self.requests(OTHER_HOST), [])

    def test_urls_from_a_location_are_shown_without_user_information(self):
        self.world.on(PROVIDER_HOST, RETRIEVE, moved(302, f"http://user:PEERPW1@{OTHER_HOST}/leak"))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report, f'Post "https://{PROVIDER_HOST}{RETRIEVE}": refused to follow a redirect '
                                        f'to a non-https URL: http://***@{OTHER_HOST}/leak\n')
        self.world.script.clear()
        self.world.on(ADDRESS_HOST, "/", moved(302, f"https://user:PEERPW1@{ADDRESS_HOST}/hop"))
        self.world.on(ADDRESS_HOST, "/hop", Answer(fault="reset"))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.report.startswith(f'Get "https://***@{ADDRESS_HOST}/hop": '), result.report)
        self.assertNotIn("PEERPW1", result.stderr)

    def test_redirect_without_location_is_the_answer(self):
        self.world.on(PROVIDER_HOST, RETRIEVE, Answer(302, b"nowhere"))
        result = self.zonepoint(config("empty.net"))
        self.assertEqual(result.report, "Response failed with status code: 302 and\nbody: nowhere\n")
