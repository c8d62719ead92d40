"""Bad networks, bad TLS and hostile input: every run ends with the right status and one report."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import unittest

import slowdown
from harness import IP, STAMP, Case, config, edit_body, record
from mockworld import ADDRESS_HOST, PROVIDER_HOST, Answer

OLD = "198.51.100.1"
RETRIEVE = "/api/json/v3/dns/retrieve/fix.net"
RETRIEVE_URL = f"https://{PROVIDER_HOST}{RETRIEVE}"


class NetworkFaults(Case):
    zones = {"fix.net": [record("1", "fix.net", OLD)], "ok.net": [record("2", "ok.net", IP)]}

    def test_faults_on_the_retrieve(self):
        body = json.dumps({"status": "SUCCESS", "records": [record("1", "fix.net", OLD)]}).encode()
        cases = [
            # name, answer, expected report (prefix), whether the report is the status report,
            # whether the case proves a size bound
            ("reset before the status line", Answer(fault="reset"), f'Post "{RETRIEVE_URL}": ', False, False),
            ("closed before the status line", Answer(fault="close"), f'Post "{RETRIEVE_URL}": ', False, False),
            ("reset in a 200 body", Answer(200, body, fault="reset-body"),
             f'Post "{RETRIEVE_URL}": reading the answer: ', False, False),
            ("reset after an interim answer", Answer(200, body, fault="reset",
                                                     interim=b"HTTP/1.1 100 Continue\r\n\r\n"),
             f'Post "{RETRIEVE_URL}": ', False, False),
            ("reset in a 500 body", Answer(500, b"0123456789abcdef", fault="reset-body"),
             "Response failed with status code: 500 and\nbody: 01234567\n", True, False),
            ("endless body", Answer(200, fault="endless"),
             f'Post "{RETRIEVE_URL}": answer body larger than the limit of 64 MiB\n', True, True),
            ("gzip bomb", Answer(200, b"\0" * (65 << 20), gzip=True),
             f'Post "{RETRIEVE_URL}": answer body larger than the limit of 64 MiB\n', True, True),
        ]
        for name, answer, report, exact, big in cases:
            with self.subTest(name):
                if big and slowdown.UNDER_VALGRIND:
                    self.skipTest(slowdown.SIZE_BOUND)
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(PROVIDER_HOST, RETRIEVE, answer)
                result = self.zonepoint(config("fix.net", "ok.net"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, f"SERVER IP: {IP}\nchecking fix.net\n")
                if exact:
                    self.assertEqual(result.report, report)
                else:
                    self.assertTrue(result.report.startswith(report), result.report)
                    if "reading the answer" not in report:  # a transport failure, not a read error
                        self.assertNotIn("reading the answer", result.report)
                self.assertEqual(len(self.world.requests), 2)  # nothing after the failing call

    def test_reset_on_the_edit_keeps_later_work_unsent(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/fix.net/1", Answer(fault="reset"))
        result = self.zonepoint(config("fix.net", "ok.net"))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.report.startswith(
            f'Post "https://{PROVIDER_HOST}/api/json/v3/dns/edit/fix.net/1": '), result.report)
        self.assertNotIn("UPDATED", result.stdout)
        self.assertNotIn("checking ok.net", result.stdout)

    def test_memory_that_runs_out_mid_answer_ends_the_call_at_once(self):
        # The buffer cannot grow past its first 16 KiB when the answer's last byte comes alone; the
        # peer then says nothing more. The run must end there, not wait out the call's bound.
        shim = os.environ.get("ZONEPOINT_MEMORY_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_MEMORY_SHIM)")
        if slowdown.UNDER_VALGRIND:
            self.skipTest("valgrind's own realloc stands in for every other, the shim's too")
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.world.on(ADDRESS_HOST, "/", Answer(200, b"1" * ((16 << 10) + 1), fault="last-byte-stall"))
        result = self.zonepoint(config("ok.net"), internal_error_ok=True, timeout=30, extra_env={
            "LD_PRELOAD": shim, "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"})
        self.assertEqual((result.status, result.stdout), (2, ""))
        self.assertEqual(STAMP.sub("", result.stderr), "zonepoint: internal error: std::bad_alloc\n")

    def test_proxy_refuses_connections(self):
        with refusing_port() as port:
            result = self.zonepoint(config("fix.net"), extra_env={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertTrue(result.report.startswith('Get "https://api.ipify.org": '), result.report)

    def test_proxy_errors_never_show_the_proxy_password(self):
        # libcurl quotes the proxy as given when its scheme or its syntax is wrong.
        secret = "PROXYPW1"
        cases = [
            # name, HTTPS_PROXY, what the report says of it
            ("scheme typo", f"htps://user:{secret}@127.0.0.1:3128",
             "Unsupported proxy scheme for 'htps://***@127.0.0.1:3128'"),
            ("unknown scheme", f"ftp://user:{secret}@127.0.0.1:3128",
             "Unsupported proxy scheme for 'ftp://***@127.0.0.1:3128'"),
            ("unclosed bracket", f"http://user:{secret}@[127.0.0.1:3128",
             "Unsupported proxy syntax in 'http://***@[127.0.0.1:3128'"),
            ("unclosed bracket, no scheme", f"user:{secret}@[::1",
             "Unsupported proxy syntax in 'http://***@[::1'"),
            ("port out of range", f"http://user:{secret}@127.0.0.1:99999",
             "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"),
            ("space in the host", f"http://user:{secret}@bad host:1",
             "Unsupported proxy syntax in 'http://***@bad host:1'"),
            ("password with / and @ and a space", f"http://user:a/{secret} @b@[::1",
             "Unsupported proxy syntax in 'http://***@[::1'"),
        ]
        for name, proxy, said in cases:
            with self.subTest(name):
                result = self.zonepoint(config("fix.net"), extra_env={"HTTPS_PROXY": proxy})
                self.assertEqual((result.status, result.stdout), (1, ""))
                # libcurl 8 adds its reason after the quoted proxy (": Malformed input to a URL function").
                self.assertRegex(result.report, "^" + re.escape(f'Get "https://api.ipify.org": {said}') +
                                 r"(: [^\n]*)?\n$")
                self.assertNotIn(secret, result.stderr)

    def test_closed_stdout_does_not_stop_the_edits(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.zonepoint(config("fix.net", "ok.net"), stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([e.body for e in self.edits()], [edit_body(IP, "")])

    def test_stdout_to_a_full_device_is_ignored(self):
        with open("/dev/full", "wb") as full:
            result = self.zonepoint(config("fix.net"), stdout=full)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(len(self.edits()), 1)


class refusing_port:
    """A loopback port that refuses connections (bound, never listening)."""

    def __enter__(self):
        import socket
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class TlsFaults(Case):
    zones = {"ok.net": [record("2", "ok.net", IP)]}

    def test_bad_certificates(self):
        cases = [("wrong-name", "SSL: no alternative certificate subject name matches"),
                 ("unknown-ca", "SSL certificate problem: unable to get local issuer certificate"),
                 ("expired", "SSL certificate problem: certificate has expired")]
        for kind, cause in cases:
            with self.subTest(kind):
                self.world.tls[PROVIDER_HOST] = {"kind": kind}
                self.world.requests.clear()
                result = self.zonepoint(config("ok.net"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, f"SERVER IP: {IP}\nchecking ok.net\n")
                self.assertTrue(result.report.startswith(
                    f'Post "https://{PROVIDER_HOST}/api/json/v3/dns/retrieve/ok.net": '), result.report)
                self.assertIn(cause, result.report)
                self.assertEqual(self.requests(PROVIDER_HOST), [])  # nothing crossed the bad channel

    def test_old_tls_versions_are_refused(self):
        if not tls11_servable():
            self.skipTest("the local OpenSSL cannot serve TLS 1.1")
        self.world.tls[ADDRESS_HOST] = {"max_version": ssl.TLSVersion.TLSv1_1}
        # With an OpenSSL configuration that would speak TLS 1.0 and 1.1 itself, only the
        # program's own floor refuses them.
        permissive = os.path.join(self.work.name, "openssl.cnf")
        with open(permissive, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                    "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n")
        for name, extra in [("system configuration", {}), ("permissive configuration", {"OPENSSL_CONF": permissive})]:
            with self.subTest(name):
                self.world.requests.clear()
                result = self.zonepoint(config(), extra_env=extra)
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertTrue(result.report.startswith('Get "https://api.ipify.org": '), result.report)
                self.assertEqual(self.world.requests, [])

    def test_a_libcurl_without_openssl_is_refused_at_start(self):
        shim = os.environ.get("ZONEPOINT_TLS_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_TLS_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        result = self.zonepoint(config("ok.net"), extra_env={
            "LD_PRELOAD": shim, "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"})
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertTrue(result.report.startswith(
            "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS library is "
            "GnuTLS/3.7.9"), result.report)
        self.assertEqual(self.world.requests, [])

    def test_a_libcurl_without_tls_is_named_so(self):
        # --version says so, and a run refuses to start.
        shim = os.environ.get("ZONEPOINT_TLS_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_TLS_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": shim, "ZONEPOINT_TLS_SHIM_NONE": "1",
               "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0"}
        version = self.zonepoint(args=("--version",), extra_env=env)
        self.assertEqual(version.status, 0, version.stderr)
        self.assertTrue(version.stdout.endswith(" with no TLS library\n"), version.stdout)
        result = self.zonepoint(config("ok.net"), extra_env=env)
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertTrue(result.report.startswith(
            "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS library is "
            "none"), result.report)
        self.assertEqual(self.world.requests, [])

    def test_a_trust_store_openssl_cannot_set_up_is_an_internal_error(self):
        # OpenSSL fails without a reason queued: the line says what could not be done, and nothing more.
        shim = os.environ.get("ZONEPOINT_TRUST_SHIM", "")
        if not shim or any(os.path.basename(w).startswith("qemu-") for w in slowdown.wrapper()[:1]):
            self.skipTest("needs the shim built for this machine (ZONEPOINT_TRUST_SHIM)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        # (what the shim makes fail, the line)
        rows = [({}, "OpenSSL could not set up the trust store"),
                ({"ZONEPOINT_TRUST_SHIM_BIO": "1"}, "OpenSSL could not make a memory BIO for a certificate")]
        for shim_env, line in rows:
            with self.subTest(line):
                self.world.requests.clear()
                result = self.zonepoint(config("ok.net"), internal_error_ok=True, extra_env={
                    "LD_PRELOAD": shim, "ASAN_OPTIONS": asan + (":" if asan else "") + "verify_asan_link_order=0",
                    **shim_env})
                self.assertEqual((result.status, result.stdout), (2, ""))
                self.assertEqual(STAMP.sub("", result.stderr), f"zonepoint: internal error: {line}\n")
                self.assertEqual(self.world.requests, [])

    def test_protocol_follows_alpn(self):
        cases = [(["http/1.1"], "HTTP/1.1"), (["h2", "http/1.1"], "h2")]
        for offered, protocol in cases:
            with self.subTest(protocol):
                self.world.requests.clear()
                self.world.tls[PROVIDER_HOST] = {"alpn": offered}
                self.world.tls[ADDRESS_HOST] = {"alpn": offered}
                self.world.provider.zones["ok.net"] = [record("2", "ok.net", OLD)]
                result = self.zonepoint(config("ok.net", "ok.net"))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual([r.protocol for r in self.world.requests], [protocol] * 4)
                edit = self.edits()[0]
                self.assertEqual(edit.body, edit_body(IP, ""))
                self.assertEqual(int(edit.header("content-length")), len(edit.body))
                self.assertEqual(edit.header("user-agent"), self.user_agent())


def tls11_servable() -> bool:
    """Whether this machine's OpenSSL will still speak TLS 1.1 at all."""
    probe = subprocess.run(["openssl", "s_client", "-help"], capture_output=True, text=True)
    if "-tls1_1" not in probe.stderr + probe.stdout:
        return False
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("ALL:@SECLEVEL=0")
    except (ValueError, ssl.SSLError):
        return False
    return True


class HostileInput(Case):
    zones = {"big.net": [], "ok.net": [record("2", "ok.net", IP)]}

    def test_hostile_address_answers(self):
        cases = [b"<html><body>Service Unavailable</body></html>", b"", b"2001:db8::1", b"1.2.3",
                 b"1.2.3.4.5", b"256.1.1.1", b"001.2.3.4", b"\xff\xfe1.2.3.4", b"1" * (10 << 20)]
        for body in cases:
            with self.subTest(body[:40]):
                if len(body) > 1 << 20 and slowdown.UNDER_VALGRIND:
                    self.skipTest(slowdown.SIZE_BOUND)
                self.world.script.clear()
                self.world.requests.clear()
                self.world.on(ADDRESS_HOST, "/", Answer(200, body))
                result = self.zonepoint(config("ok.net"))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertIn("which is not an IPv4 address", result.report)
                self.assertLess(len(result.stderr), 300)
                self.assertEqual(len(self.world.requests), 1)

    def test_hostile_configuration_files(self):
        cases = [
            ("bom", b"\xef\xbb\xbf" + json.dumps(config()).encode(), 0),
            ("invalid UTF-8", b'{"secretapikey":"\xff","apikey":"k","domains":[]}', 1),
            ("NUL byte", b'{"secretapikey":"s\x00","apikey":"k","domains":[]}', 1),
            ("NUL after the value", json.dumps(config()).encode() + b"\x00", 1),
            ("numbers", b'{"secretapikey":1,"apikey":2,"domains":[3]}', 1),
            ("deep nesting", b"[" * (10 << 20), 1),
            ("deep nesting in a member", b'{"x":' + b"[" * (5 << 20) + b"]" * (5 << 20) + b"}", 1),
            ("a long string", json.dumps(config(x="y" * (200 << 10))).encode(), 0),
            ("past the size bound", json.dumps(config(x="y" * (10 << 20))).encode(), 1),
        ]
        for name, content, status in cases:
            with self.subTest(name):
                if len(content) > 1 << 20 and slowdown.UNDER_VALGRIND:
                    self.skipTest(slowdown.SIZE_BOUND)
                self.world.requests.clear()
                result = self.zonepoint(env_bytes=content)
                self.assertEqual(result.status, status, result.stderr)
                if status:
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(self.world.requests, [])

    def test_configuration_that_is_not_a_small_regular_file(self):
        run = os.path.join(self.work.name, "run")
        path = os.path.join(run, ".env")

        def fifo():
            os.mkfifo(path)  # no writer: reading it would wait for ever

        def sparse():
            with open(path, "wb") as f:
                f.truncate(4 << 30)

        def unix_socket():
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(listener.close)
            listener.bind(path)  # a socket cannot be opened at all: open() fails with ENXIO
            listener.listen()

        cases = [
            ("a FIFO", fifo, "read .env: is a FIFO, not a regular file\n"),
            ("a socket", unix_socket, "read .env: is a socket, not a regular file\n"),
            ("a device", lambda: os.symlink("/dev/zero", path),
             "read .env: is a character device, not a regular file\n"),
            ("a sparse 4 GiB file", sparse, "read .env: larger than 262144 bytes\n"),
        ]
        for name, make, report in cases:
            with self.subTest(name):
                os.makedirs(run, exist_ok=True)
                if os.path.lexists(path):
                    os.remove(path)
                make()
                result = self.zonepoint(timeout=20)
                self.assertEqual((result.status, result.stdout, result.report), (1, "", report))
                self.assertEqual(self.world.requests, [])

    def test_answers_cannot_steer_the_terminal(self):
        hostile = b'{"status":"SUCCESS"}\x1b]0;owned\x07\x1b[2J\r2026/01/01 00:00:00 fake\x7f\n\tnext'
        shown = '  {"status":"SUCCESS"}\\x1b]0;owned\\x07\\x1b[2J\\r2026/01/01 00:00:00 fake\\x7f\n  \tnext'
        self.world.provider.zones["ok.net"] = [record("7", "\x1b[2Jw.ok.net", OLD)]
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/ok.net/7", Answer(200, hostile))
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/big.net",
                      Answer(500, b"\x1b[2J\rx\n2026/12/20 04:05:00 all records up to date\n\xc2\x9b"))
        result = self.zonepoint(config("ok.net", "big.net"))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stdout.endswith(
            f"\n{shown}\nUPDATED \\x1b[2Jw.ok.net\nchecking big.net\n"), result.stdout)
        self.assertEqual(result.report, "Response failed with status code: 500 and\nbody: \\x1b[2J\\rx\n"
                         "  2026/12/20 04:05:00 all records up to date\n  \\xc2\\x9b\n")
        self.assertEqual(self.edits()[0].json()["name"], "\x1b[2Jw")  # sent as it is

    def test_no_peer_begins_a_line_of_the_log(self):
        forged = "2026/12/20 04:05:00 all records up to date"
        self.world.provider.zones["ok.net"] = [record("7", f"w\n{forged}\nx.ok.net", OLD)]
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/ok.net/7", Answer(200, f"oops\n{forged}".encode()))
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(f"\n  oops\n  {forged}\nUPDATED w\n  {forged}\n  x.ok.net\n"),
                        result.stdout)
        for line in result.stdout.splitlines():
            self.assertNotRegex(line, r"^\d{4}/")

    def test_long_answers_are_cut(self):
        self.world.provider.zones["ok.net"] = [record("7", "ok.net", OLD)]
        for name, answer in [("text", b"a" * (1 << 20)), ("nesting", b"[" * (1 << 20))]:
            with self.subTest(name):
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/edit/ok.net/7", Answer(200, answer))
                result = self.zonepoint(config("ok.net"))
                self.assertEqual(result.status, 0, result.stderr)
                shown = (answer[:16384].decode() +
                         f"... [{(1 << 20) - 16384} more bytes not shown, {1 << 20} in all]")
                self.assertIn(f"\n  {shown}\nUPDATED ok.net\n", result.stdout)
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/big.net", Answer(503, b"b" * (1 << 20)))
        result = self.zonepoint(config("big.net"))
        self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: " + "b" * 16384 +
                         f"... [{(1 << 20) - 16384} more bytes not shown, {1 << 20} in all]\n")

    @unittest.skipIf(slowdown.UNDER_VALGRIND, slowdown.SIZE_BOUND)
    def test_an_answer_of_exactly_the_limit_is_read(self):
        records = json.dumps({"status": "SUCCESS", "records": []}).encode()
        limit = 64 << 20
        for name, size, status in [("at the limit", limit, 0), ("one byte more", limit + 1, 1)]:
            with self.subTest(name):
                self.world.script.clear()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/ok.net",
                              Answer(200, records + b" " * (size - len(records))))
                result = self.zonepoint(config("ok.net"))
                self.assertEqual(result.status, status, result.stderr)
                if status:
                    self.assertEqual(result.report, 'Post "https://api.porkbun.com/api/json/v3/dns/retrieve/'
                                     'ok.net": answer body larger than the limit of 64 MiB\n')
                else:
                    self.assertTrue(result.stdout.endswith("ok.net is up to date\n"), result.stdout)

    @unittest.skipIf(slowdown.UNDER_VALGRIND, slowdown.SIZE_BOUND)
    def test_fifty_thousand_records(self):
        records = [record(str(i), f"h{i}.big.net", IP) for i in range(50_000)]
        records[31_337]["content"] = OLD
        self.world.provider.zones["big.net"] = records
        result = self.zonepoint(config("big.net"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([e.path for e in self.edits()], ["/api/json/v3/dns/edit/big.net/31337"])
        self.assertEqual(self.edits()[0].json()["name"], "h31337")

    def test_retrieve_answered_with_an_html_page(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/ok.net",
                      Answer(200, b"<!DOCTYPE html><html><title>Just a moment...</title></html>"))
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.report.startswith("parse error at line 1, column 1:"), result.report)
        self.assertEqual(self.edits(), [])

    def test_gzip_answer_that_is_not_gzip(self):
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/ok.net",
                      Answer(200, b"plain text", [("Content-Encoding", "gzip")]))
        result = self.zonepoint(config("ok.net"))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.report.startswith('Post "https://api.porkbun.com/'), result.report)


class Signals(Case):
    zones = {"ok.net": [record("2", "ok.net", IP)]}

    def test_termination_signals_keep_their_default_action(self):
        self.world.on(ADDRESS_HOST, "/", Answer(fault="stall"))
        run = os.path.join(self.work.name, "run")
        os.makedirs(run)
        with open(os.path.join(run, ".env"), "w") as f:
            json.dump(config(), f)
        from harness import certs, program_command
        # A runner started as a shell's background job ignores SIGINT, and its children inherit
        # that: the program must start with the dispositions a user's shell gives it.
        defaults = "--default-signal=" + ",".join(s.name for s in TERMINATING)
        for sig in TERMINATING:
            with self.subTest(sig.name):
                proc = subprocess.Popen(["env", defaults, *program_command()], cwd=run,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={
                                            "HTTPS_PROXY": self.world.proxy_url,
                                            "SSL_CERT_FILE": certs().ca_file,
                                            "SSL_CERT_DIR": self.empty_dir,
                                            **slowdown.kept_environment()})
                deadline = time.monotonic() + slowdown.seconds(10)
                while not self.requests(ADDRESS_HOST) and time.monotonic() < deadline:
                    time.sleep(0.02)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=slowdown.seconds(10)), -sig)
                self.world.requests.clear()


TERMINATING = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
