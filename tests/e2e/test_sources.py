"""Address services listed in .env ("address", "address6"): asked in turn, the first public answer
winning, or as many as "agree" asks giving the same address; Porkbun's ping among them."""

import json
import os
import re
import socket
import ssl
import threading

import mockworld
from harness import (API_SECRET, IP, PING_FAILED, RETRIEVE_BODY, STAMP, Case, address6_get, address_get,
                     certs, config, edit_call, record, retrieve_call)
from mockworld import (ADDRESS6, ADDRESS6_HOST, ADDRESS_HOST, HEALTHCHECKS_HOST, KUMA_HOST, PING4_HOST, PING_PATH,
                       PROVIDER_HOST, SECOND_ADDRESS_HOST, Answer, json_answer, limited)

OLD = "198.51.100.1"
OTHER = "198.51.100.9"  # what a lying service answers
FIRST = "https://" + ADDRESS_HOST
SECOND = "https://" + SECOND_ADDRESS_HOST
PING4 = f"https://{PING4_HOST}{PING_PATH}"
PING = f"https://{PROVIDER_HOST}{PING_PATH}"
ZONES = {"example.com": [record("1", "home.example.com", OLD)],
         "v6.org": [record("2", "v6.org", "2001:db8::99", "AAAA")]}
UPDATED = "UPDATED home.example.com"
AGREE = ("; allowed: a whole number from 1 to the number of services listed in \"address\" (and in "
         "\"address6\", when the run asks for an IPv6 address)")


def second_get():
    return ("GET", SECOND_ADDRESS_HOST, "/")


def ping_call(host: str = PING4_HOST):
    return ("POST", host, PING_PATH)


def sources(*urls, **extra) -> dict:
    """A config of example.com that lists `urls` as its IPv4 address services."""
    return config("example.com", address=list(urls), **extra)


class LoopbackService:
    """An address service of its own on a loopback address of one family, over TLS with a
    certificate for that address: loopback is never proxied, so the program connects to it
    itself. It answers every request with `answer` and counts them."""

    def __init__(self, family: int, host: str, answer: str, directory: str):
        base = os.path.join(directory, "loopback")
        if not os.path.exists(base + ".pem"):
            ca = certs()
            mockworld._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=loopback",
                               "-addext", "subjectAltName=IP:127.0.0.1,IP:::1", cwd=directory)
            mockworld._openssl("x509", "-req", "-in", base + ".csr", "-CA", ca.ca_file,
                               "-CAkey", os.path.join(ca.dir, "ca.key"),
                               "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
                               "-copy_extensions", "copy", "-out", base + ".pem", cwd=directory)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(base + ".pem", base + ".key")
        self.context.set_alpn_protocols(["http/1.1"])
        self.answer = answer.encode()
        self.requests = 0
        self.listener = socket.create_server((host, 0), family=family)
        port = self.listener.getsockname()[1]
        self.url = f"https://[{host}]:{port}" if family == socket.AF_INET6 else f"https://{host}:{port}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return  # closed
            try:
                with self.context.wrap_socket(raw, server_side=True) as conn:
                    conn.settimeout(10)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    self.requests += 1
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                 % (len(self.answer), self.answer))
            except (OSError, ssl.SSLError):
                pass

    def close(self) -> None:
        self.listener.close()


class Sources(Case):
    zones = ZONES

    def progress(self, result) -> list:
        """The lines before the first "checking": the address lookup's."""
        lines = result.stdout.splitlines()
        return lines[:lines.index("checking example.com")] if "checking example.com" in lines else lines

    def test_without_the_members_the_one_service_is_asked_as_today(self):
        result = self.zonepoint(config("example.com"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.progress(result), [f"SERVER IP: {IP}"])
        self.assertEqual(self.calls(), [address_get(), retrieve_call("example.com"), edit_call("example.com", "1")])
        get = self.world.requests[0]
        self.assertEqual((get.body, sorted(k.lower() for k, _ in get.headers)),
                         (b"", ["accept-encoding", "host", "user-agent"]))
        # and a failing service still ends the run with the status report, no line before it
        self.world.requests.clear()
        self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
        result = self.zonepoint(config("example.com", agree=1))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: busy\n")
        self.assertEqual(self.calls(), [address_get()])

    def test_a_failing_first_service_is_one_line_and_the_second_answers(self):
        cases = [  # how the first fails, and the reason its line gives
            ("a status", Answer(503, b"<html>busy</html>"), 'status 503, "<html>busy</html>"'),
            ("a reset", Answer(fault="reset"), f'Get "{FIRST}": '),
            ("a private address", Answer(200, b"10.1.2.3\n"), "the public address service answered 10.1.2.3, "
                                                              "which is not a public address (10.0.0.0/8, private)"),
            ("not an address", Answer(200, b"2001:db8::1"), 'the public address service answered "2001:db8::1" '
                                                            '(11 bytes), which is not an IPv4 address'),
        ]
        for name, answer, reason in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.provider.zones["example.com"][0]["content"] = OLD
                self.world.on(ADDRESS_HOST, "/", answer)
                result = self.zonepoint(sources(FIRST, SECOND))
                self.assertEqual(result.status, 0, result.stderr)
                first, *rest = self.progress(result)
                self.assertTrue(first.startswith(f"address service {FIRST} failed: {reason}"), first)
                self.assertEqual(rest, [f"SERVER IP: {IP}"])
                self.assertEqual(result.stdout.splitlines()[-1], UPDATED)
                self.assertEqual(self.calls(), [address_get(), second_get(), retrieve_call("example.com"),
                                                edit_call("example.com", "1")])
                self.assertEqual(self.edits()[0].json()["content"], IP)

    def test_every_success_status_is_an_answer_and_300_is_not(self):
        cases = [  # the status the first service answers its address with, and whether the second is asked
            ("200", 200, False),
            ("the last success", 299, False),
            ("the first redirect", 300, True),
        ]
        for name, status, second in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.provider.zones["example.com"][0]["content"] = OLD
                self.world.on(ADDRESS_HOST, "/", Answer(status, f"{IP}\n".encode()))
                result = self.zonepoint(sources(FIRST, SECOND))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.calls()[:2], [address_get(), second_get()] if second
                                 else [address_get(), retrieve_call("example.com")])
                self.assertEqual(self.edits()[0].json()["content"], IP)

    def test_the_first_answer_wins_and_the_rest_are_not_asked(self):
        self.world.second_address = OTHER
        result = self.zonepoint(sources(FIRST, SECOND))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.progress(result), [f"SERVER IP: {IP}"])
        self.assertEqual(self.calls()[:2], [address_get(), retrieve_call("example.com")])

    def test_porkbuns_ping_is_called_with_the_keys_and_read_from_your_ip(self):
        self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
        result = self.zonepoint(sources(FIRST, PING4))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.progress(result), [f'address service {FIRST} failed: status 503, "busy"',
                                                 f"SERVER IP: {IP}"])
        self.assertEqual(self.calls()[:3], [address_get(), ping_call(), retrieve_call("example.com")])
        ping = self.requests(PING4_HOST)[0]
        self.assertEqual(ping.body, RETRIEVE_BODY)
        self.assertEqual(ping.header("Content-Type"), "application/json")
        self.assertEqual(self.requests(ADDRESS_HOST)[0].body, b"")  # a plain service gets no keys

    def test_a_rate_limited_ping_is_sent_again_like_the_other_porkbun_calls(self):
        self.world.on(PING4_HOST, PING_PATH, limited(503, retry_after="0"), times=1)
        result = self.zonepoint(sources(PING4))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.progress(result), [
            f"{PING4_HOST} answered 503; trying again in 0 s (Porkbun allows about one request a second)",
            f"SERVER IP: {IP}"])
        self.assertEqual(self.calls()[:3], [ping_call(), ping_call(), retrieve_call("example.com")])

    def test_a_ping_that_gives_no_address_is_a_failure_like_any(self):
        cases = [  # the ping's answer, and the reason its line gives
            ("keys refused", lambda: self.world.on(PING4_HOST, PING_PATH, json_answer(
                {"status": "ERROR", "message": "Invalid API key. (002)"}, 400)),
             'status 400, "{\\"status\\": \\"ERROR\\", \\"message\\": \\"Invalid API key. (002)\\"}"'),
            ("no yourIp", lambda: self.world.on(PING4_HOST, PING_PATH, json_answer({"status": "SUCCESS"})),
             'the ping answer: member "yourIp" is missing'),
            ("not JSON", lambda: self.world.on(PING4_HOST, PING_PATH, Answer(200, b"<html>")),
             "the ping answer: "),
            ("too large to decode", lambda: self.world.on(PING4_HOST, PING_PATH, json_answer(
                {"yourIp": IP, "pad": " " * 65536})), "the ping answer: larger than 65536 bytes"),
            ("a private yourIp", lambda: self.world.your_ip.update({PING4_HOST: "192.168.1.1"}),
             "the public address service answered 192.168.1.1, which is not a public address "
             "(192.168.0.0/16, private)"),
        ]
        for name, arrange, reason in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.your_ip[PING4_HOST] = IP
                arrange()
                result = self.zonepoint(sources(PING4, SECOND))
                self.assertEqual(result.status, 0, result.stderr)
                first, *rest = self.progress(result)
                self.assertTrue(first.startswith(f"address service https://{PING4_HOST} failed: {reason}"), first)
                self.assertEqual(rest, [f"SERVER IP: {IP}"])
                self.assertEqual(self.calls()[:2], [ping_call(), second_get()])

    def test_a_ping_answer_as_large_as_is_decoded_gives_its_address(self):
        head = json.dumps({"status": "SUCCESS", "yourIp": IP, "pad": ""}).encode()
        body = head[:-2] + b" " * (65536 - len(head)) + head[-2:]  # the pad's spaces inside its quotes
        self.assertEqual(len(body), 65536)
        self.world.on(PING4_HOST, PING_PATH, Answer(200, body, [("Content-Type", "application/json")]))
        result = self.zonepoint(sources(PING4))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.progress(result), [f"SERVER IP: {IP}"])

    def test_each_family_is_asked_over_its_own_family(self):
        # A name of both families cannot be relied on here (/etc/hosts may not name ::1); an
        # address of the other family is as far out of reach of a lookup held to its own.
        v4 = LoopbackService(socket.AF_INET, "127.0.0.1", IP, self.work.name)
        self.addCleanup(v4.close)
        try:
            v6 = LoopbackService(socket.AF_INET6, "::1", mockworld.ADDRESS6, self.work.name)
        except OSError as e:  # a kernel without IPv6, or with it turned off
            self.skipTest(f"no IPv6 loopback here: {e}")
        self.addCleanup(v6.close)
        entry = {"domain": "example.com", "types": ["A", "AAAA"]}
        result = self.zonepoint(config(entry, address=[v4.url], address6=[v6.url]))
        self.assertEqual(result.status, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn(f"SERVER IP: {IP}", lines)
        self.assertIn(f"SERVER IPv6: {mockworld.ADDRESS6}", lines)
        self.assertEqual((v4.requests, v6.requests), (1, 1))

    def test_every_service_failing_ends_the_run_naming_each(self):
        self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
        self.world.second_address = "127.0.0.1\n"
        result = self.zonepoint(sources(FIRST, SECOND))
        self.assertEqual(result.status, 1)
        failed = [f'address service {FIRST} failed: status 503, "busy"',
                  f"address service {SECOND} failed: the public address service answered 127.0.0.1, "
                  "which is not a public address (127.0.0.0/8, loopback)"]
        self.assertEqual(result.stdout.splitlines(), failed)
        self.assertEqual(result.report, "no address service gave an IPv4 address: " +
                         "; ".join(line[len("address service "):] for line in failed) + "\n")
        self.assertEqual(self.calls(), [address_get(), second_get()])

    def test_agree_two_asks_until_two_give_the_same_address(self):
        cases = [  # what each service answers (None: a 503), and the calls the lookup makes
            ("both agree", [IP, IP, None], [address_get(), second_get()]),
            ("a failure, then two agree", [None, IP, IP], [address_get(), second_get(), ping_call()]),
            ("a liar outvoted", [IP, OTHER, IP], [address_get(), second_get(), ping_call()]),
        ]
        for name, answers, lookups in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.provider.zones["example.com"][0]["content"] = OLD
                first, second, ping = answers
                if first is None:
                    self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
                else:
                    self.world.address = first + "\n"
                self.world.second_address = second
                self.world.your_ip[PING4_HOST] = ping or IP
                result = self.zonepoint(sources(FIRST, SECOND, PING4, agree=2))
                self.assertEqual(result.status, 0, result.stderr)
                said = [f"address service {url} " + (f"answered {a}" if a else 'failed: status 503, "busy"')
                        for url, a in zip([FIRST, SECOND, f"https://{PING4_HOST}"], answers)][:len(lookups)]
                self.assertEqual(self.progress(result), said + [f"SERVER IP: {IP}"])
                self.assertEqual(self.calls(), lookups + [retrieve_call("example.com"), edit_call("example.com", "1")])
                self.assertEqual(self.edits()[0].json()["content"], IP)

    def test_agree_two_edits_nothing_when_the_services_disagree(self):
        cases = [  # the services' answers (None: a 503), the services asked, the report's end
            ("two disagree", [IP, OTHER], 2, f"{FIRST} answered {IP}; {SECOND} answered {OTHER}"),
            ("too few left after a failure", [None, IP, IP], 1,
             f'{FIRST} failed: status 503, "busy"; not asked, too few left to agree: {SECOND} https://{PING4_HOST}'),
        ]
        for name, answers, asked, said in cases:
            with self.subTest(name):
                self.world.script.clear()
                self.world.requests.clear()
                if answers[0] is None:
                    self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
                else:
                    self.world.address = answers[0] + "\n"
                self.world.second_address = answers[1]
                urls = [FIRST, SECOND, PING4][:len(answers)]
                agree = 2 if len(answers) == 2 else 3
                result = self.zonepoint(sources(*urls, agree=agree))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.report, "the address services did not agree on an IPv4 address "
                                 f"({agree} must give the same): {said}\n")
                self.assertEqual(len(result.stdout.splitlines()), asked, result.stdout)
                self.assertNotIn("SERVER IP", result.stdout)
                self.assertEqual(self.calls(), [address_get(), second_get()][:asked])  # nothing retrieved or edited
                self.assertEqual(self.world.provider.zones["example.com"][0]["content"], OLD)

    def test_address6_asks_its_own_list_and_pings_over_ipv6(self):
        self.world.on(ADDRESS6_HOST, "/", Answer(503, b"busy"))
        self.world.your_ip[PROVIDER_HOST] = ADDRESS6
        entry = {"domain": "v6.org", "types": ["AAAA"]}
        result = self.zonepoint(config(entry, address6=["https://" + ADDRESS6_HOST, PING]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:2],
                         [f'IPv6 address service https://{ADDRESS6_HOST} failed: status 503, "busy"',
                          f"SERVER IPv6: {ADDRESS6}"])
        self.assertEqual(self.calls()[:3], [address6_get(), ping_call(PROVIDER_HOST), retrieve_call("v6.org")])
        self.assertEqual(self.edits()[0].json()["content"], ADDRESS6)
        # an IPv4 address is no answer to the IPv6 lookup
        self.world.requests.clear()
        self.world.your_ip[PROVIDER_HOST] = IP
        result = self.zonepoint(config(entry, address6=[PING]))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report, f"no address service gave an IPv6 address: https://{PROVIDER_HOST} failed: "
                         f'the IPv6 address service answered "{IP}" ({len(IP)} bytes), which is not an IPv6 address\n')

    def test_bad_members_are_refused_before_any_request(self):
        cases = [  # extra members, the report
            ("agree past the list", {"address": [FIRST, SECOND], "agree": 3},
             '.env: member "agree" is 3, but "address" lists 2 services' + AGREE),
            ("agree without a list", {"agree": 2},
             f'.env: member "agree" is 2, but "address" is left out, so only {FIRST} is asked' + AGREE),
            ("plain http", {"address": ["http://" + ADDRESS_HOST]},
             f'.env: member "address" holds "http://{ADDRESS_HOST}", which is not an https:// URL'),
            ("user information", {"address": [f"https://user:PW9@{ADDRESS_HOST}"]},
             f'.env: member "address" holds "https://{ADDRESS_HOST}", a URL with user information'),
            ("empty", {"address6": []}, '.env: member "address6" is empty'),
            # one service never gives two votes, however its host is spelt
            ("one service twice, a trailing dot apart", {"address": [FIRST, FIRST + "."], "agree": 2},
             f'.env: member "address" names {FIRST}. twice: each service counts once'),
            ("one service twice, its port named", {"address": [FIRST, FIRST + ":443/other"], "agree": 2},
             f'.env: member "address" names {FIRST}:443 twice: each service counts once'),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.world.requests.clear()
                result = self.zonepoint(config("example.com", **extra))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertTrue(result.report.startswith(want), result.report)
                self.assertNotIn("PW9", result.report)
                self.assertEqual(self.calls(), [])

    def test_a_refused_service_is_named_by_origin(self):
        # a token in the path and in the query of each kind of refused service never reaches
        # standard error: the refusal names the service by scheme and host (and port)
        path, query = "/PTOKEN7abc/ip", "?token=QTOKEN8abc"
        cases = [  # the listed service (path and query follow), the refusal's start
            ("a space", f"https://{ADDRESS_HOST}/a b",
             f'.env: member "address" holds "https://{ADDRESS_HOST}", which holds a space or a control character'),
            ("plain http", f"http://{ADDRESS_HOST}:8080",
             f'.env: member "address" holds "http://{ADDRESS_HOST}:8080", which is not an https:// URL'),
            ("no scheme", ADDRESS_HOST,
             f'.env: member "address" holds "{ADDRESS_HOST}", which is not an https:// URL'),
            ("not a URL", "https://a_b!.example",
             '.env: member "address" holds "https://a_b!.example", which is not a URL (Bad hostname)'),
            ("user information", f"https://user:PW9@{ADDRESS_HOST}",
             f'.env: member "address" holds "https://{ADDRESS_HOST}", a URL with user information'),
            ("user information, not a URL", "https://user:PW9@a_b!.example",
             '.env: member "address" holds "https://***@a_b!.example", which is not a URL (Bad hostname)'),
        ]
        for name, service, want in cases:
            with self.subTest(name):
                self.world.requests.clear()
                result = self.zonepoint(config("example.com", address=[service + path + query]))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertTrue(result.report.startswith(want), result.report)
                for secret in ("PTOKEN7", "QTOKEN8", "PW9"):
                    self.assertNotIn(secret, result.stderr)
                self.assertEqual(self.calls(), [])
        with self.subTest("listed twice"):
            result = self.zonepoint(config("example.com", address=[FIRST + path, FIRST + ":443" + path + query]))
            self.assertEqual(result.status, 1)
            self.assertTrue(result.report.startswith(
                f'.env: member "address" names {FIRST}:443 twice: each service counts once'), result.report)
            for secret in ("PTOKEN7", "QTOKEN8"):
                self.assertNotIn(secret, result.stderr)

    def test_the_keys_never_reach_another_service(self):
        # a ping path on a host that is not Porkbun's is asked as a plain service
        self.world.on(SECOND_ADDRESS_HOST, PING_PATH, Answer(200, f"{IP}\n".encode()))
        result = self.zonepoint(sources(SECOND + PING_PATH))
        self.assertEqual(result.status, 0, result.stderr)
        request = self.requests(SECOND_ADDRESS_HOST)[0]
        self.assertEqual((request.method, request.body), ("GET", b""))
        self.assertNotIn(API_SECRET.encode(), b"".join(v.encode() for _, v in request.headers))


class TokensInUrls(Case):
    """A service's URL may hold a token: every line, report and ping body names an address service
    or a health ping by scheme and host alone, whatever way it fails."""

    zones = ZONES
    TOKENS = ("ATOKEN1abc", "QTOKEN3abc", "HTOKEN5abc", "KTOKEN7abc")
    NOWHERE = "nowhere.invalid"  # reached directly, where no name resolves
    HC = "https://hc-ping.com/HTOKEN5abc?rid=QTOKEN3abc"
    KUMA = "https://kuma.example.net/api/push/KTOKEN7abc"

    def failure(self, host: str, kind: str):
        """Has `host` fail as `kind` says; the cause its line gives."""
        everything = re.compile(r"/.*")
        if kind == "refused":
            self.world.refuse.add(host)
            return "CONNECT tunnel failed, response 502"
        if kind == "TLS":
            self.world.tls[host] = {"kind": "unknown-ca"}
            return "SSL certificate problem: unable to get local issuer certificate"
        if kind == "redirect to http":
            self.world.on(host, everything, Answer(302, b"", [("Location", f"http://{host}/ATOKEN1abc?t=QTOKEN3abc")]))
            return f"refused to follow a redirect to a non-https URL: http://{host}"
        if kind == "over-long":
            self.world.on(host, everything, Answer(200, fault="endless"))
            return "answer body larger than the limit of 64 MiB"
        raise AssertionError(kind)

    def healthy(self):
        """Both pings answered, after whatever failure a case scripted."""
        for host in (HEALTHCHECKS_HOST, KUMA_HOST):
            self.world.on(host, re.compile(r"/.*"), Answer(200, b"OK"))

    def assert_no_token(self, result):
        for token in self.TOKENS:
            self.assertNotIn(token, result.stdout + result.stderr)
            for request in self.world.requests:
                self.assertNotIn(token.encode(), request.body)
                if request.host == KUMA_HOST:
                    self.assertNotIn(token, request.path.partition("?")[2])

    KINDS = ("refused", "TLS", "redirect to http", "over-long", "unknown host")  # stalls: test_slow

    def test_an_address_service_is_named_by_scheme_and_host(self):
        for kind in self.KINDS:
            with self.subTest(kind):
                self.world.script.clear()
                self.world.requests.clear()
                self.world.refuse.clear()
                self.world.tls.clear()
                host = self.NOWHERE if kind == "unknown host" else ADDRESS_HOST
                cause = (f"Could not resolve host: {host}" if kind == "unknown host"
                         else self.failure(host, kind))
                service = f"https://{host}/ATOKEN1abc?token=QTOKEN3abc"
                self.healthy()
                result = self.zonepoint(config("example.com", address=[service], healthchecks=self.HC,
                                               uptimekuma=self.KUMA),
                                        extra_env={"NO_PROXY": self.NOWHERE})
                line = f'https://{host} failed: Get "https://{host}": {cause}'
                self.assertEqual((result.status, result.stdout), (1, f"address service {line}\n"))
                report = f"no address service gave an IPv4 address: {line}"
                self.assertEqual(result.report, report + "\n")
                hc = [r for r in self.world.pings() if r.host == HEALTHCHECKS_HOST]
                # the failure ping carries the report as standard error shows it
                self.assertEqual([(r.path, STAMP.sub("", r.body.decode())) for r in hc],
                                 [("/HTOKEN5abc/fail?rid=QTOKEN3abc", report + "\n")])
                self.assert_no_token(result)

    def test_a_ping_is_named_by_scheme_and_host(self):
        for ping, name, host in (("healthchecks", "Healthchecks", HEALTHCHECKS_HOST),
                                 ("uptimekuma", "Uptime Kuma", KUMA_HOST)):
            for kind in self.KINDS:
                with self.subTest(ping=ping, kind=kind):
                    self.world.script.clear()
                    self.world.requests.clear()
                    self.world.refuse.clear()
                    self.world.tls.clear()
                    urls = {"healthchecks": self.HC, "uptimekuma": self.KUMA}
                    failing = self.NOWHERE if kind == "unknown host" else host
                    urls[ping] = urls[ping].replace(host, failing)
                    cause = (f"Could not resolve host: {failing}" if kind == "unknown host"
                             else self.failure(host, kind))
                    self.healthy()
                    result = self.zonepoint(config("missing.net", **urls), extra_env={"NO_PROXY": self.NOWHERE})
                    self.assertEqual(result.status, 1)
                    lines = [STAMP.sub("", line) for line in PING_FAILED.findall(result.stderr)]
                    self.assertEqual(lines, [f"{name} ping to https://{failing} failed: {cause}\n"])
                    self.assert_no_token(result)
