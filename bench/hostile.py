#!/usr/bin/env python3
"""Hostile and oversized answers: what one run costs and shows.

Runs the given zonepoint binaries once per case against the local mock world, each case a peer
that answers one call badly, and tabulates peak RSS (GNU time), the bytes written to standard
output and standard error, whether a raw control byte (ESC, CR) reached either, the exit status
and how many edits were sent.

  bench/hostile.py --binary NAME=PATH [--binary NAME=PATH ...] [--output FILE]
"""

import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import mockworld  # noqa: E402
from mockworld import PROVIDER_HOST, Answer, Provider, World, record  # noqa: E402
from run import measure  # noqa: E402

API_KEY = "pk1_hostile_key"
API_SECRET = "sk1_hostile_secret"
IP = "203.0.113.7"
OLD = "198.51.100.1"
MIB = 1 << 20
EDIT = "/api/json/v3/dns/edit/h.example/1"
RETRIEVE = "/api/json/v3/dns/retrieve/h.example"


def records_answer(size: int, stale: bool) -> bytes:
    """A retrieve answer of about `size` bytes of A records, all current or all stale."""
    one = len(json.dumps(record("100000", "h100000.h.example", IP)))
    count = size // (one + 2)
    content = OLD if stale else IP
    records = [record(str(100000 + i), f"h{i}.h.example", content) for i in range(count)]
    return json.dumps({"status": "SUCCESS", "records": records}).encode()


def cases():
    """(title, address answer, {path: Answer})."""
    return [
        ("edit answered 200 with 32 MiB of `[`", IP, {EDIT: Answer(200, b"[" * (32 * MIB))}),
        ("edit answered 200 with 32 MiB of plain text", IP, {EDIT: Answer(200, b"a" * (32 * MIB))}),
        ("retrieve answer of 48 MiB of current records", IP,
         {RETRIEVE: Answer(200, records_answer(48 * MIB, False))}),
        ("retrieve answer of 48 MiB of stale records (worst case for the table)", IP,
         {RETRIEVE: Answer(200, records_answer(48 * MIB, True)), "edit": Answer(500, b"stop")}),
        ("retrieve answer holding one 48 MiB string (a record's notes)", IP,
         {RETRIEVE: Answer(200, b'{"records":[{"notes":"' + b"n" * (48 * MIB) + b'"}]}')}),
        ("edit answered 200 with one 32 MiB JSON string", IP,
         {EDIT: Answer(200, b'"' + b"s" * (32 * MIB) + b'"')}),
        ("status 500 with a 32 MiB body", IP, {RETRIEVE: Answer(500, b"e" * (32 * MIB))}),
        ("edit answer with ESC sequences and `\\r` + a fake dated line", IP,
         {EDIT: Answer(200, b'{"status":"SUCCESS"}\x1b]0;owned\x07\x1b[2J\r2026/01/01 00:00:00 fake')}),
        ("address service answers 0.0.0.0", "0.0.0.0\n", {}),
        ("address service answers 127.0.0.1", "127.0.0.1\n", {}),
        ("address service answers 10.1.2.3", "10.1.2.3\n", {}),
        ("address service answers 255.255.255.255", "255.255.255.255\n", {}),
    ]


def run_case(binary, title, address, answers, certs, tmp):
    zones = {"h.example": [record("1", "h.example", OLD), record("2", "www.h.example", IP)]}
    world = World(certs, address, Provider(API_KEY, API_SECRET, zones))
    for path, answer in answers.items():
        if path == "edit":  # any edit
            world.script.append((lambda r: "/dns/edit/" in r.path, answer))
        else:
            world.on(PROVIDER_HOST, path, answer)
    world.start()
    try:
        cwd = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(cwd, ".env"), "w") as f:
            json.dump({"secretapikey": API_SECRET, "apikey": API_KEY, "domains": ["h.example"]}, f)
        env = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": world.proxy_url, "SSL_CERT_FILE": certs.ca_file,
               "SSL_CERT_DIR": cwd, "TZ": "UTC"}
        _, _, rss, status, out, err = measure([binary], cwd, env)
        edits = sum(1 for r in world.requests if "/dns/edit/" in r.path)
        raw = any(c in out + err for c in (b"\x1b", b"\r"))
        return {"rss_mib": rss / 1024, "stdout": len(out), "stderr": len(err), "status": status,
                "edits": edits, "raw_control": raw}
    finally:
        world.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--output")
    args = parser.parse_args()
    binaries = [(name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.binary)]
    lines = ["| answer | build | peak RSS MiB | stdout bytes | stderr bytes | raw ESC/CR shown | exit | edits sent |",
             "|---|---|---|---|---|---|---|---|"]
    print("\n".join(lines), flush=True)
    with tempfile.TemporaryDirectory(prefix="zonepoint-hostile-") as tmp:
        certs = mockworld.Certificates(os.path.join(tmp, "ca"))
        for title, address, answers in cases():
            for name, path in binaries:
                r = run_case(path, title, address, answers, certs, tmp)
                lines.append(f"| {title} | {name} | {r['rss_mib']:.1f} | {r['stdout']:,} | {r['stderr']:,} | "
                             f"{'yes' if r['raw_control'] else 'no'} | {r['status']} | {r['edits']} |")
                print(lines[-1], flush=True)
    if args.output:
        with open(args.output, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
