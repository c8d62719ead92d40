"""A local stand-in for the outside world zonepoint talks to.

One CONNECT proxy on 127.0.0.1 (the program reaches it through HTTPS_PROXY) terminates TLS for
every host with a certificate signed by a CA made for this run, and plays the public address
services (api.ipify.org for IPv4, api6.ipify.org for IPv6, and ipv4.icanhazip.com for a list of
them) and the DNS provider's JSON API, its ping (the caller's address in "yourIp") included.
Every request is recorded with its exact bytes, and every CONNECT tunnel and TLS handshake is
counted per host.

It also plays the health-check services (Healthchecks.io and Uptime Kuma), over TLS by their
names and in the clear when asked directly (``http://127.0.0.1:PORT/...``, as on a LAN): every
ping is recorded like any request, and ``World.pings`` lists them.

Scripted answers (``World.script``) take precedence over the built-in fake provider, so a test
can make any call fail in any way: a status, a body, gzip, a reset, a stall, an endless body.
"""

import collections
import dataclasses
import gzip
import hashlib
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse
from typing import Callable, Optional

import slowdown

ADDRESS_HOST = "api.ipify.org"
ADDRESS6_HOST = "api6.ipify.org"  # the address service that answers over IPv6 only
PROVIDER_HOST = "api.porkbun.com"
OTHER_HOST = "mirror.porkbun.test"  # a second https host, for redirects across hosts
SECOND_ADDRESS_HOST = "ipv4.icanhazip.com"  # a second IPv4 address service, for "address" lists
PING4_HOST = "api-ipv4.porkbun.com"  # the provider's host that answers its ping over IPv4 only
PING_PATH = "/api/json/v3/ping"  # the provider's ping: the caller's address in "yourIp"
HEALTHCHECKS_HOST = "hc-ping.com"  # Healthchecks.io's ping endpoints
KUMA_HOST = "kuma.example.net"  # an Uptime Kuma with push monitors
HOSTS = (ADDRESS_HOST, ADDRESS6_HOST, PROVIDER_HOST, OTHER_HOST, SECOND_ADDRESS_HOST, PING4_HOST,
         HEALTHCHECKS_HOST, KUMA_HOST)
ADDRESS6 = "2a01:4f8:c17:b8f::2"  # the machine's IPv6 address the mock's service answers


# ---------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


class Certificates:
    """A CA for this run and a leaf certificate per host, made with the openssl command."""

    def __init__(self, directory: str):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca_file = self._make_ca("ca", "zonepoint test CA")
        self._rogue_ca = self._make_ca("rogue", "unknown test CA")
        self._leaves: dict = {}
        self._lock = threading.Lock()

    def _make_ca(self, name: str, subject: str) -> str:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3",
                 "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        return os.path.join(self.dir, f"{name}.pem")

    def leaf(self, host: str, kind: str = "good") -> tuple:
        """(cert file, key file) for `host`. kind: good, wrong-name, unknown-ca, expired."""
        with self._lock:
            key = (host, kind)
            if key not in self._leaves:
                self._leaves[key] = self._make_leaf(host, kind)
            return self._leaves[key]

    def _make_leaf(self, host: str, kind: str) -> tuple:
        base = re.sub(r"[^a-z0-9]+", "_", f"{host}_{kind}")
        name = "wrong.example.net" if kind == "wrong-name" else host
        ca = "rogue" if kind == "unknown-ca" else "ca"
        if kind.startswith("subject="):
            # A common name of any text and no alternative names: a client that checks the name
            # quotes it in its error.
            base = f"subject_{hashlib.sha256(kind.encode()).hexdigest()[:16]}"
            subject = "/CN=" + re.sub(r"([/+=\\])", r"\\\1", kind[len("subject="):])
            _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-utf8", "-keyout", f"{base}.key", "-out", f"{base}.csr",
                     "-subj", subject, cwd=self.dir)
        else:
            _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", f"{base}.key", "-out", f"{base}.csr", "-subj", f"/CN={name}",
                     "-addext", f"subjectAltName=DNS:{name}", cwd=self.dir)
        if kind == "expired":
            conf = os.path.join(self.dir, f"{base}.cnf")
            with open(conf, "w") as f:
                f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nserial=serial\n"
                        "new_certs_dir=.\npolicy=p\ncopy_extensions=copy\ndefault_md=sha256\n"
                        "unique_subject=no\n[p]\ncommonName=supplied\n")
            open(os.path.join(self.dir, "index.txt"), "a").close()
            with open(os.path.join(self.dir, "serial"), "w") as f:
                f.write("%016X\n" % int.from_bytes(os.urandom(8), "big"))
            _openssl("ca", "-batch", "-config", conf, "-cert", "ca.pem", "-keyfile", "ca.key",
                     "-in", f"{base}.csr", "-out", f"{base}.pem", "-startdate", "20200101000000Z",
                     "-enddate", "20200102000000Z", "-notext", cwd=self.dir)
        else:
            _openssl("x509", "-req", "-in", f"{base}.csr", "-CA", f"{ca}.pem", "-CAkey",
                     f"{ca}.key", "-CAcreateserial", "-days", "2", "-copy_extensions", "copy",
                     "-out", f"{base}.pem", cwd=self.dir)
        return os.path.join(self.dir, f"{base}.pem"), os.path.join(self.dir, f"{base}.key")


# ---------------------------------------------------------------------------------------------
# Requests and answers


@dataclasses.dataclass
class Request:
    host: str
    method: str
    path: str
    headers: list  # (name, value) pairs in the order received
    body: bytes
    protocol: str  # "HTTP/1.1", "h2" or "plain" (a request sent to the proxy in the clear)
    chunked: bool = False

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)


@dataclasses.dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: list = dataclasses.field(default_factory=list)
    gzip: bool = False
    # How the answer goes wrong, if it does: "reset" (before the status line), "reset-body"
    # (half the body, then a reset), "stall" (never answer), "stall-body" (half the body, then
    # silence), "endless" (a body that never ends), "close" (close without answering),
    # "last-byte-stall" (the body chunked, its last byte a chunk of its own, then silence).
    fault: Optional[str] = None
    delay: float = 0  # seconds to wait before answering
    interim: bytes = b""  # an interim (1xx) answer's head, sent before this one (HTTP/1.1)


Handler = Callable[[Request], Optional[Answer]]


def json_answer(value, status: int = 200) -> Answer:
    return Answer(status, json.dumps(value).encode(), [("Content-Type", "application/json")])


# Porkbun's answer past its rate limit: an HTML page, no Retry-After.
LIMIT_PAGE = (b"<html><head><title>503 Service Temporarily Unavailable</title></head>\r\n"
              b"<body><center><h1>503 Service Temporarily Unavailable</h1></center></body></html>\r\n")


def limited(status: int = 503, retry_after: Optional[str] = None) -> Answer:
    """An answer that says the call came too fast, with a Retry-After when one is given."""
    headers = [("Content-Type", "text/html")]
    if retry_after is not None:
        headers.append(("Retry-After", retry_after))
    return Answer(status, LIMIT_PAGE, headers)


class RateLimiter:
    """A token bucket like the provider's: `burst` requests at once, then `per_second` a second;
    a request past it is answered with the provider's HTML 503."""

    def __init__(self, burst: int = 10, per_second: float = 1.2):
        self.burst = burst
        self.per_second = per_second
        self.refused = 0
        self._tokens = float(burst)
        self._since = time.monotonic()
        self._lock = threading.Lock()

    def admit(self) -> bool:
        with self._lock:
            now = time.monotonic()
            self._tokens = min(self.burst, self._tokens + (now - self._since) * self.per_second)
            self._since = now
            if self._tokens >= 1:
                self._tokens -= 1
                return True
            self.refused += 1
            return False


# ---------------------------------------------------------------------------------------------
# The fake provider


class Provider:
    """Zones as the DNS provider keeps them, changed by edit calls like the real API."""

    def __init__(self, api_key: str, api_secret: str, zones: dict):
        self.api_key = api_key
        self.api_secret = api_secret
        self.zones = zones  # domain -> list of record dicts
        self._lock = threading.Lock()

    def _refusal(self, request: Request, known: bool):
        """(the refusal of a call that is not a POST to a `known` path or lacks the keys, or None;
        the decoded body)."""
        if request.method != "POST" or not known:
            return json_answer({"status": "ERROR", "message": "Invalid endpoint."}, 404), None
        try:
            body = request.json()
        except ValueError:
            return json_answer({"status": "ERROR", "message": "Invalid JSON."}, 400), None
        if body.get("apikey") != self.api_key or body.get("secretapikey") != self.api_secret:
            return json_answer({"status": "ERROR", "message": "Invalid API key. (002)"}, 400), None
        return None, body

    def ping(self, request: Request, your_ip: str) -> Answer:
        """The ping call: with the keys, the caller's address (as the world sees it)."""
        refusal, _ = self._refusal(request, True)
        return refusal or json_answer({"status": "SUCCESS", "yourIp": your_ip})

    def answer(self, request: Request) -> Answer:
        match = re.fullmatch(r"/api/json/v3/dns/(retrieve|edit)/([^/]*)(?:/([^/]*))?", request.path)
        refusal, body = self._refusal(request, bool(match))
        if refusal:
            return refusal
        call, domain, record_id = match.groups()
        domain = urllib.parse.unquote(domain)
        record_id = None if record_id is None else urllib.parse.unquote(record_id)
        with self._lock:
            records = self.zones.get(domain)
            if records is None:
                return json_answer({"status": "ERROR",
                                    "message": "Domain is not opted in to API access."}, 400)
            if call == "retrieve" and record_id is None:
                return json_answer({"status": "SUCCESS", "cloudflare": "enabled",
                                    "records": records})
            for record in records:
                if record["id"] == record_id:
                    # The edit replaces the record: a member left out of the body takes the
                    # provider's default, whatever the record held.
                    name = body.get("name", "")
                    record["name"] = f"{name}.{domain}" if name else domain
                    record["type"] = body.get("type", record["type"])
                    record["content"] = body.get("content", "")
                    record["ttl"] = body.get("ttl", "600")
                    record["prio"] = body.get("prio", "0")
                    record["notes"] = body.get("notes", "")
                    return json_answer({"status": "SUCCESS"})
            return json_answer({"status": "ERROR", "message": "Invalid record ID."}, 400)


# Healthchecks.io: /UUID (or /ping/UUID on a self-hosted one) and /UUID/fail, GET or POST.
HEALTHCHECKS_PATH = re.compile(r"(?:/ping)?/[0-9a-f-]{36}(?:/fail)?")
# Uptime Kuma: a GET of /api/push/TOKEN with the status and message in the query.
KUMA_PATH = re.compile(r"/api/push/[A-Za-z0-9]+\?status=(?:up|down)&msg=[^&]*")


def is_ping(request: Request) -> bool:
    """Whether `request` went to a health-check service, by its name or on the LAN."""
    return request.host in (HEALTHCHECKS_HOST, KUMA_HOST) or (
        request.protocol == "plain" and (HEALTHCHECKS_PATH.fullmatch(request.path) is not None or
                                         request.path.startswith("/api/push/")))


def _ping_answer(request: Request) -> Answer:
    """What the health-check services answer: "OK", or Uptime Kuma's JSON."""
    path = request.path
    if HEALTHCHECKS_PATH.fullmatch(path) and request.method in ("GET", "POST"):
        return Answer(200, b"OK", [("Content-Type", "text/plain")])
    if KUMA_PATH.fullmatch(path) and request.method == "GET":
        return json_answer({"ok": True})
    if path.startswith("/api/push/"):
        return json_answer({"ok": False, "msg": "Monitor not found or not active."}, 404)
    return Answer(404, b"not found", [("Content-Type", "text/plain")])


def record(record_id: str, name: str, content: str, type_: str = "A", ttl: str = "600",
           prio: Optional[str] = "0", notes: Optional[str] = "") -> dict:
    """A record as the retrieve answer gives it: every member a string, but "prio" may be null."""
    return {"id": record_id, "name": name, "type": type_, "content": content, "ttl": ttl,
            "prio": prio, "notes": notes}


# ---------------------------------------------------------------------------------------------
# The proxy


class World:
    """The proxy, its certificates and what it saw."""

    def __init__(self, certs: Certificates, address: str = "203.0.113.7\n",
                 provider: Optional[Provider] = None, address6: str = ADDRESS6 + "\n"):
        self.certs = certs
        self.address = address
        self.address6 = address6  # what the IPv6 address service answers
        self.second_address = address  # what the second IPv4 address service answers
        # What the provider's ping answers in "yourIp", per host: the address the caller comes
        # from, which for api.porkbun.com (reached over either family) a case may set to IPv6.
        self.your_ip = {PROVIDER_HOST: address.strip(), PING4_HOST: address.strip()}
        self.provider = provider or Provider("pk1_key", "sk1_secret", {})
        self.script: list = []  # (predicate, answer or callable) tried in order
        self.tls: dict = {}  # host -> dict(kind=..., max_version=..., alpn=[...])
        self.refuse: set = set()  # hosts whose CONNECT is refused
        self.rate_limit: Optional[RateLimiter] = None  # the provider's, when set
        self.requests: list = []
        self.tunnels = collections.Counter()
        self.handshakes = collections.Counter()
        self.bytes_received = 0
        self._lock = threading.Lock()
        self._contexts: dict = {}
        self._stop = threading.Event()
        self._threads: list = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.proxy_url = f"http://127.0.0.1:{self.port}"

    # -- scripting ------------------------------------------------------------------------

    def on(self, host: str, path, answer, method: Optional[str] = None, times: Optional[int] = None):
        """Answers requests to host and path (a string, or a compiled pattern) with `answer`
        (an Answer, or a function of the Request giving one) instead of the fake provider."""
        state = {"left": times}

        def predicate(request: Request) -> bool:
            if request.host != host or (method and request.method != method):
                return False
            if isinstance(path, str) and request.path != path:
                return False
            if not isinstance(path, str) and not path.fullmatch(request.path):
                return False
            if state["left"] is not None:
                if state["left"] <= 0:
                    return False
                state["left"] -= 1
            return True

        self.script.append((predicate, answer))

    def _answer(self, request: Request) -> Answer:
        for predicate, answer in self.script:
            if predicate(request):
                return answer(request) if callable(answer) else answer
        if request.host == ADDRESS_HOST and request.path == "/" and request.method == "GET":
            return Answer(200, self.address.encode(), [("Content-Type", "text/plain")])
        if request.host == ADDRESS6_HOST and request.path == "/" and request.method == "GET":
            return Answer(200, self.address6.encode(), [("Content-Type", "text/plain")])
        if request.host == SECOND_ADDRESS_HOST and request.path == "/" and request.method == "GET":
            return Answer(200, self.second_address.encode(), [("Content-Type", "text/plain")])
        if request.host in (HEALTHCHECKS_HOST, KUMA_HOST) or request.protocol == "plain":
            return _ping_answer(request)
        if request.host in (PROVIDER_HOST, PING4_HOST):
            if self.rate_limit is not None and not self.rate_limit.admit():
                return limited()
            if request.path == PING_PATH:
                return self.provider.ping(request, self.your_ip[request.host])
            if request.host == PROVIDER_HOST:
                return self.provider.answer(request)
        return Answer(404, b"not found")

    # -- lifecycle ------------------------------------------------------------------------

    def start(self) -> "World":
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self) -> None:
        self._stop.set()
        try:
            self._listener.close()
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self) -> None:
        try:
            self._listener.settimeout(0.2)
        except OSError:  # stopped before this thread began
            return
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve_connection, args=(conn,), daemon=True)
            thread.start()

    # -- one client connection ------------------------------------------------------------

    def _serve_connection(self, conn: socket.socket) -> None:
        conn.settimeout(slowdown.seconds(30))
        # Without this, Nagle's algorithm and the client's delayed ACKs add 40 ms to exchanges.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            head = _read_head(conn)
            if head is None:
                return
            line, headers, rest = head
            method, target, _ = (line.split(" ", 2) + ["", ""])[:3]
            if method != "CONNECT":
                self._serve_plain(conn, method, target, headers, rest)
                return
            host = target.rsplit(":", 1)[0]
            with self._lock:
                self.tunnels[host] += 1
            if host in self.refuse:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._serve_tls(conn, host)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _context(self, host: str) -> ssl.SSLContext:
        options = self.tls.get(host, {})
        key = (host, options.get("kind"), options.get("max_version"), tuple(options.get("alpn", ())))
        with self._lock:
            if key not in self._contexts:
                self._contexts[key] = self._make_context(host, options)
            return self._contexts[key]

    def _make_context(self, host: str, options: dict) -> ssl.SSLContext:
        cert, key = self.certs.leaf(host, options.get("kind", "good"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if "max_version" in options:
            context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            context.maximum_version = options["max_version"]
            context.set_ciphers("ALL:@SECLEVEL=0")
        context.set_alpn_protocols(options.get("alpn", ["http/1.1"]))
        return context

    def _serve_tls(self, conn: socket.socket, host: str) -> None:
        options = self.tls.get(host, {})
        if options.get("stall_handshake"):
            self._stop.wait(120)
            return
        tls = self._context(host).wrap_socket(conn, server_side=True)
        with self._lock:
            self.handshakes[host] += 1
        if tls.selected_alpn_protocol() == "h2":
            from h2world import serve_h2  # needs python3-h2; only the HTTP/2 case uses it
            serve_h2(self, tls, host)
            return
        buffered = b""
        while not self._stop.is_set():
            head = _read_head(tls, buffered)
            if head is None:
                return
            line, headers, buffered = head
            method, path, _ = (line.split(" ", 2) + ["", ""])[:3]
            body, buffered, chunked = _read_body(tls, headers, buffered)
            request = Request(host, method, path, headers, body, "HTTP/1.1", chunked)
            if not self._respond(tls, request):
                return

    def pings(self) -> list:
        """The requests sent to the health-check services, in order."""
        return [r for r in self.requests if is_ping(r)]

    def _serve_plain(self, conn, method, target, headers, rest) -> None:
        if target.startswith("/"):
            # Asked as a server, not as a proxy: a health-check service on the LAN.
            body, _, chunked = _read_body(conn, headers, rest)
            host = next((v for k, v in headers if k.lower() == "host"), "").rsplit(":", 1)[0]
            self._respond(conn, Request(host, method, target, headers, body, "plain", chunked))
            return
        match = re.match(r"http://([^/:]+)(?::\d+)?(/.*)?$", target)
        body, _, chunked = _read_body(conn, headers, rest)
        host, path = (match.group(1), match.group(2) or "/") if match else ("", target)
        request = Request(host, method, path, headers, body, "plain", chunked)
        self._record(request)
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)
            self.bytes_received += len(request.body) + sum(len(k) + len(v) + 4 for k, v in request.headers)

    def _respond(self, sock, request: Request) -> bool:
        """Sends the answer for `request`; False when the connection is to end."""
        self._record(request)
        answer = self._answer(request)
        if answer.delay and self._stop.wait(answer.delay):
            return False
        if answer.interim:
            sock.sendall(answer.interim)
        if answer.fault == "stall":
            self._stop.wait(120)
            return False
        if answer.fault == "close":
            return False
        if answer.fault == "reset":
            _reset(sock)
            return False
        body = gzip.compress(answer.body) if answer.gzip else answer.body
        headers = list(answer.headers)
        if answer.gzip:
            headers.append(("Content-Encoding", "gzip"))
        reason = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
                  307: "Temporary Redirect", 308: "Permanent Redirect"}.get(answer.status, "Status")
        head = f"HTTP/1.1 {answer.status} {reason}\r\n"
        if answer.fault == "endless":
            head += "".join(_header_line(k, v) for k, v in headers) + "Content-Type: text/plain\r\n\r\n"
            sock.sendall(head.encode())
            chunk = b"x" * 65536
            deadline = time.monotonic() + 120
            while not self._stop.is_set() and time.monotonic() < deadline:
                sock.sendall(chunk)
            return False
        if answer.fault == "last-byte-stall":
            head += "".join(_header_line(k, v) for k, v in headers) + "Transfer-Encoding: chunked\r\n\r\n"
            sock.sendall(head.encode() + b"%x\r\n%s\r\n1\r\n%s\r\n" % (len(body) - 1, body[:-1], body[-1:]))
            self._stop.wait(120)
            return False
        headers.append(("Content-Length", str(len(body))))
        head += "".join(_header_line(k, v) for k, v in headers) + "\r\n"
        if answer.fault == "stall-body":
            sock.sendall(head.encode() + body[: len(body) // 2])
            self._stop.wait(120)
            return False
        if answer.fault == "reset-body":
            sock.sendall(head.encode() + body[: len(body) // 2])
            time.sleep(0.05)
            _reset(sock)
            return False
        sock.sendall(head.encode() + body)
        return True


def _header_line(name: str, value: Optional[str]) -> str:
    """One header line; a value of None sends `name` as the whole line, as it stands."""
    return f"{name}\r\n" if value is None else f"{name}: {value}\r\n"


def _reset(sock) -> None:
    """Ends the connection with a TCP reset instead of an orderly close."""
    raw = sock
    if isinstance(sock, ssl.SSLSocket):
        raw = socket.socket(fileno=os.dup(sock.fileno()))
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()
    if raw is not sock:
        sock.close()


def _recv(sock, n: int = 65536) -> bytes:
    try:
        return sock.recv(n)
    except (ConnectionError, ssl.SSLError, socket.timeout):
        return b""


def _read_head(sock, buffered: bytes = b""):
    """(request line, headers, bytes after the head), or None when the peer is gone."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = _recv(sock)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return lines[0], headers, rest


def _read_body(sock, headers, buffered: bytes):
    """(body, bytes after it, whether it came chunked)."""
    values = {k.lower(): v for k, v in headers}
    if "content-length" in values:
        length = int(values["content-length"])
        data = buffered
        while len(data) < length:
            chunk = _recv(sock)
            if not chunk:
                break
            data += chunk
        return data[:length], data[length:], False
    if values.get("transfer-encoding", "").lower() == "chunked":
        data, body = buffered, b""
        while True:
            while b"\r\n" not in data:
                data += _recv(sock) or b"0\r\n\r\n"
            size_line, data = data.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(data) < size + 2:
                data += _recv(sock) or b"\r\n"
            body, data = body + data[:size], data[size + 2:]
            if size == 0:
                return body, data, True
    return b"", buffered, False
