"""Runs the real zonepoint binary against a mock world and checks what it did."""

import atexit
import dataclasses
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import mockworld
import slowdown
from mockworld import ADDRESS6_HOST, ADDRESS_HOST, PROVIDER_HOST, World, record

BINARY = os.environ.get("ZONEPOINT_BINARY", "")
API_KEY = "pk1_e2e_key_4f1b0d"
API_SECRET = "sk1_e2e_secret_9c2a77"
IP = "203.0.113.7"
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# The line that says a health ping failed: after the run's own output, whatever its status.
PING_FAILED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:Healthchecks|Uptime Kuma) ping to "
                         r"https?://[^/\s]+ failed: .*\n", re.M)
RETRIEVE_BODY = json.dumps({"apikey": API_KEY, "secretapikey": API_SECRET},
                           separators=(",", ":")).encode()

_certs = None


def certs() -> mockworld.Certificates:
    """The CA and host certificates of this test process, made once and removed at its exit."""
    global _certs
    if _certs is None:
        directory = tempfile.mkdtemp(prefix="zonepoint-ca-")
        atexit.register(shutil.rmtree, directory, ignore_errors=True)
        _certs = mockworld.Certificates(directory)
    return _certs


def config(*domains, **extra) -> dict:
    value = {"secretapikey": API_SECRET, "apikey": API_KEY, "domains": list(domains)}
    value.update(extra)
    return value


def edit_body(content: str, name: str) -> bytes:
    return json.dumps({"apikey": API_KEY, "content": content, "name": name,
                       "secretapikey": API_SECRET, "ttl": "600", "type": "A"},
                      separators=(",", ":"), ensure_ascii=False).encode()


def masked_body(content: str, name: str) -> str:
    return json.dumps({"apikey": "********", "content": content, "name": name,
                       "secretapikey": "********", "ttl": "600", "type": "A"},
                      separators=(",", ":"), ensure_ascii=False)


def wire_body(**members) -> bytes:
    """A request body as the program encodes it: members in name order, no spaces, and <, >, &,
    U+2028 and U+2029 escaped."""
    text = json.dumps(members, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text.encode()


def program_command(*args) -> list:
    """The command line that runs the binary: under ZONEPOINT_WRAPPER (valgrind, or qemu for a
    foreign build) when it is set."""
    return slowdown.wrapper() + [BINARY, *args]


@dataclasses.dataclass
class Result:
    status: int
    stdout: str
    stderr: str

    @property
    def report(self) -> str:
        """The failure report's message with its date and time taken off."""
        assert STAMP.match(self.stderr), f"stderr is not a dated report: {self.stderr!r}"
        return STAMP.sub("", self.stderr, count=1)


class Case(unittest.TestCase):
    """A fresh world and working directory for each test."""

    zones: dict = {}

    def setUp(self):
        self.assertTrue(BINARY and os.path.exists(BINARY), f"no zonepoint binary at {BINARY!r}")
        self.work = tempfile.TemporaryDirectory(prefix="zonepoint-e2e-")
        self.addCleanup(self.work.cleanup)
        self.empty_dir = os.path.join(self.work.name, "no-certs")
        os.mkdir(self.empty_dir)
        zones = json.loads(json.dumps(self.zones))  # each test edits its own copy
        self.world = World(certs(), IP + "\n", mockworld.Provider(API_KEY, API_SECRET, zones))
        self.world.start()
        self.addCleanup(self.world.stop)

    def user_agent(self) -> str:
        """What the binary's requests should name: zonepoint/VERSION, VERSION as its --version says
        (the project version in a build of the tree, the commit's in a package)."""
        result = self.zonepoint(args=("--version",))
        self.assertEqual(result.status, 0, result.stderr)
        first = result.stdout.split("\n", 1)[0].split(" ")
        self.assertEqual((len(first), first[0]), (2, "zonepoint"), result.stdout)
        return "zonepoint/" + first[1]

    def zonepoint(self, env=None, env_bytes: bytes = None, extra_env: dict = None,
                  timeout: float = 60, stdout=subprocess.PIPE, args=(), internal_error_ok=False,
                  address_space: int = None, stdin_closed: bool = False) -> Result:
        """Runs the binary once in a folder holding `.env` (omitted when both are None); `timeout`
        is for a native run and stretches with the wrapper. Status 2 is an internal error only
        for a case that brings one about (`internal_error_ok`). `address_space` limits the run's
        address space in bytes (prlimit --as) where such a limit can apply to the program itself
        (slowdown.address_space_limit_applies). `stdin_closed` starts it with descriptor 0 closed,
        as some supervisors do."""
        cwd = os.path.join(self.work.name, "run")
        os.makedirs(cwd, exist_ok=True)
        if env is not None:
            env_bytes = json.dumps(env).encode()
        if env_bytes is not None:
            with open(os.path.join(cwd, ".env"), "wb") as f:
                f.write(env_bytes)
        environ = {
            "PATH": "/usr/bin:/bin",
            "HTTPS_PROXY": self.world.proxy_url,
            "SSL_CERT_FILE": certs().ca_file,
            "SSL_CERT_DIR": self.empty_dir,  # only the test CA is trusted
            "TZ": "UTC",
        }
        environ.update(slowdown.kept_environment())
        environ.update(extra_env or {})
        command = program_command(*args)
        if address_space is not None and slowdown.address_space_limit_applies(BINARY):
            command = ["prlimit", f"--as={address_space}", "--"] + command
        if stdin_closed:
            command = ["sh", "-c", 'exec "$@" <&-', "sh"] + command
        proc = subprocess.run(command, cwd=cwd, env=environ, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE,
                              timeout=slowdown.seconds(timeout))
        result = Result(proc.returncode,
                        (proc.stdout or b"").decode("utf-8", "replace"),
                        proc.stderr.decode("utf-8", "replace"))
        self.check_invariants(result, usage_error_ok=bool(args), internal_error_ok=internal_error_ok)
        self.transcribe(f"$ zonepoint {' '.join(args)}\n{result.stdout}{result.stderr}"
                        f"[exit status {result.status}]\n")
        return result

    def transcribe(self, text: str) -> None:
        """With ZONEPOINT_E2E_TRANSCRIPT=FILE, appends `text` (each run's command line and output,
        and what a case adds) to FILE, to show a case's runs."""
        transcript = os.environ.get("ZONEPOINT_E2E_TRANSCRIPT")
        if transcript:
            with open(transcript, "a") as f:
                f.write(f"# {self.id()}\n{text}\n")

    def check_invariants(self, result: Result, usage_error_ok: bool = False, internal_error_ok: bool = False) -> None:
        """What every run must keep, whatever the case; status 2 is a usage error, which only a
        command line with arguments can give, or the internal error a case brought about."""
        statuses = (0, 1, 2) if usage_error_ok or internal_error_ok else (0, 1)
        self.assertIn(result.status, statuses, f"exit status {result.status}: {result.stderr}")
        for sign in ("runtime error:", "Sanitizer", "Invalid read", "definitely lost"):
            self.assertNotIn(sign, result.stderr)
        for secret in (API_KEY, API_SECRET):
            self.assertNotIn(secret, result.stdout)
            self.assertNotIn(secret, result.stderr)
        for request in self.world.requests:
            if API_KEY.encode() in request.body or API_SECRET.encode() in request.body:
                self.assertNotEqual(request.protocol, "plain", "credentials sent in the clear")
            if mockworld.is_ping(request):
                sent = request.path.encode() + request.body + repr(request.headers).encode()
                for secret in (API_KEY, API_SECRET):
                    self.assertNotIn(secret.encode(), sent, "a key in a health ping")
        # A ping's failure is its own line after the run's output, and changes nothing else.
        stderr = result.stderr
        pinged = PING_FAILED.search(stderr)
        if pinged:
            self.assertTrue(all(PING_FAILED.fullmatch(line + "\n")
                                for line in stderr[pinged.start():].splitlines()), stderr)
            result = Result(result.status, result.stdout, stderr[:pinged.start()])
        if result.status == 2 and internal_error_ok:
            self.assertRegex(result.stderr, STAMP.pattern + r"zonepoint: internal error: .*\n$")
        elif result.status == 2:
            self.assertRegex(result.stderr, r"^zonepoint: .*\nusage: zonepoint ")
        if result.status == 1:
            self.assertRegex(result.stderr, STAMP)
            # one report: its dated line, the status report's body line, and a peer's own lines,
            # each of which begins with two spaces
            later = result.stderr.splitlines()[1:]
            self.assertLessEqual(sum(line.startswith("body: ") for line in later), 1, result.stderr)
            for line in later:
                self.assertTrue(line.startswith(("body: ", "  ")), result.stderr)
        if result.status == 0:
            self.assertEqual(result.stderr, "")

    # helpers for expectations

    def requests(self, host: str = None):
        return [r for r in self.world.requests if host is None or r.host == host]

    def calls(self):
        """(method, host, path) of every request, in order."""
        return [(r.method, r.host, r.path) for r in self.world.requests]

    def edits(self):
        return [r for r in self.world.requests if "/dns/edit/" in r.path]


def address_get():
    return ("GET", ADDRESS_HOST, "/")


def address6_get():
    return ("GET", ADDRESS6_HOST, "/")


def retrieve_call(domain: str):
    return ("POST", PROVIDER_HOST, "/api/json/v3/dns/retrieve/" + domain)


def edit_call(domain: str, record_id: str):
    return ("POST", PROVIDER_HOST, f"/api/json/v3/dns/edit/{domain}/{record_id}")


__all__ = ["Case", "program_command", "Result", "config", "edit_body", "masked_body", "wire_body", "record", "IP",
           "API_KEY", "API_SECRET", "RETRIEVE_BODY", "address_get", "address6_get", "retrieve_call", "edit_call"]
