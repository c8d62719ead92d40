#!/usr/bin/env python3
"""What an answer's shape costs: peak RSS for answers of up to the 64 MiB bound.

Runs the given zonepoint binaries once per shape against the local mock world, the shape being
the whole answer to the retrieve call or to the edit call after it, and tabulates the answer's
size, peak RSS (GNU time) against the bound 1.5 x size + 24 MiB, the exit status, and the exit
status under a 1 GiB address-space limit (prlimit --as), where "bad_alloc" must never show.

  bench/shapes.py --binary NAME=PATH [--binary NAME=PATH ...] [--only WORD] [--output FILE]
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
from hostile import API_KEY, API_SECRET, EDIT, IP, MIB, OLD, RETRIEVE  # noqa: E402
from mockworld import PROVIDER_HOST, Answer, Provider, World, record  # noqa: E402
from run import measure  # noqa: E402

SIZE = 64 * MIB  # the answers' bound
LIMIT_AS = 1 << 30


def fill(head: bytes, unit: bytes, tail: bytes = b"", size: int = SIZE) -> bytes:
    """`head`, then `unit` repeated, then `tail`: `size` bytes in all (whole units only)."""
    count = (size - len(head) - len(tail)) // len(unit)
    return head + unit * count + tail


def many_records(size: int) -> bytes:
    """A valid retrieve answer of about `size` bytes of current A records."""
    one = len(json.dumps(record("100000", "h100000.h.example", IP)))
    records = [record(str(100000 + i), f"h{i}.h.example", IP) for i in range(size // (one + 2))]
    return json.dumps({"status": "SUCCESS", "records": records}).encode()


def shapes():
    """(shape, call, answer body): call is "retrieve" or "edit"."""
    rec = b'{"status":"SUCCESS","records":['
    out = []
    for call, head, string_head in (("retrieve", rec, rec + b'{"notes":"'),
                                    ("edit", b"", b'{"status":"ERROR","message":"')):
        out += [
            ("tabs, then x", call, fill(head, b"\t", b"x")),
            ("newlines, then x", call, fill(head, b"\n", b"x")),
            ("spaces, then x", call, fill(head, b" ", b"x")),
            ("one string, cut short", call, fill(string_head, b"n")),
            ("one string, closed", call, fill(string_head, b"n", b'"}' + (b"]}" if call == "retrieve" else b""))),
            ("one string of \\n escapes, cut short", call, fill(string_head, b"\\n")),
            ("one string of 2-byte UTF-8, closed", call,
             fill(string_head, "\u00e9".encode(), b'"}' + (b"]}" if call == "retrieve" else b""))),
            ("one string, then a raw newline", call, fill(string_head, b"n", b"\n")),
            ("a number of 64 MiB digits", call, fill(head + (b"" if call == "retrieve" else b"["), b"1", b"]")),
            ("nesting: [ only, cut off", call, fill(head, b"[")),
            ("empty arrays: [],[],...", call, fill(head + b"[]", b",[]", b"]}" if call == "retrieve" else b"]")),
        ]
    for call, head, tail in (("retrieve", rec, b"]}"), ("edit", b"[", b"]")):
        out.append(("valid: null, null, ...", call, fill(head + b"null", b",null", tail)))
        out.append(("newlines in 4 KiB runs between brackets, cut off", call, fill(head, b"\n" * 4096 + b"[")))
        out.append(("1 MiB: newlines in 4 KiB runs between brackets, cut off", call,
                    fill(head, b"\n" * 4096 + b"[", b"", MIB)))
        out.append(("1 MiB: newlines, then x", call, fill(head, b"\n", b"x", MIB)))
    out.append(("4 MiB: a 4 MiB message, then a raw newline", "edit",
                fill(b'{"status":"ERROR","message":"', b"m", b"\n", 4 * MIB)))
    out.append(("4 MiB: a 4 MiB message, then 256 KiB of newline runs and x", "edit",
                fill(b'{"status":"ERROR","message":"', b"m", b'"' + (b"[" + b"\n" * 4000) * 64 + b"x",
                     4 * MIB)))
    out.append(("2 MiB: a 2 MiB message read whole, then an error", "edit",
                fill(b'{"status":"ERROR","message":"', b"m", b'"[', 2 * MIB)))
    out.append(("a 300 KiB message before the status", "edit",
                b'{"message":"' + b"m" * (300 << 10) + b'","status":"ERROR"}'))
    out.append(("valid: strings between 4000-byte runs of spaces", "edit",
                fill(b'{"status":"SUCCESS","a":[""', b"," + b" " * 4000 + b'""', b"]}")))
    out.append(("valid: very many current records", "retrieve", many_records(SIZE - MIB)))
    out.append(("refusal with a 60 MiB message", "edit",
                fill(b'{"status":"ERROR","message":"', b"m", b'"}', 60 * MIB)))
    return out


def run_case(binary, call, body, certs, tmp, limit):
    zones = {"h.example": [record("1", "h.example", OLD), record("2", "www.h.example", IP)]}
    world = World(certs, IP, Provider(API_KEY, API_SECRET, zones))
    world.on(PROVIDER_HOST, RETRIEVE if call == "retrieve" else EDIT, Answer(200, body))
    world.start()
    try:
        cwd = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(cwd, ".env"), "w") as f:
            json.dump({"secretapikey": API_SECRET, "apikey": API_KEY, "domains": ["h.example"]}, f)
        env = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": world.proxy_url, "SSL_CERT_FILE": certs.ca_file,
               "SSL_CERT_DIR": cwd, "TZ": "UTC"}
        command = ["prlimit", f"--as={LIMIT_AS}", binary] if limit else [binary]
        wall, _, rss, status, out, err = measure(command, cwd, env)
        return rss / 1024, status, out, err, wall
    finally:
        world.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--only", help="shapes whose title holds this word")
    parser.add_argument("--output")
    args = parser.parse_args()
    binaries = [(name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.binary)]
    lines = ["| shape | call | answer MiB | build | peak RSS MiB | bound MiB | within | wall s | exit | "
             "exit under 1 GiB | bad_alloc | last line |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    print("\n".join(lines), flush=True)
    with tempfile.TemporaryDirectory(prefix="zonepoint-shapes-") as tmp:
        certs = mockworld.Certificates(os.path.join(tmp, "ca"))
        for shape, call, body in shapes():
            if args.only and args.only not in shape:
                continue
            size = len(body) / MIB
            bound = 1.5 * size + 24
            for name, path in binaries:
                rss, status, out, err, wall = run_case(path, call, body, certs, tmp, False)
                _, limited, _, err_limited, _ = run_case(path, call, body, certs, tmp, True)
                last = (err or out).strip().splitlines()[-1:] or [b""]
                last = last[0].decode(errors="replace")[:90].replace("|", "\\|")
                bad = b"bad_alloc" in err + err_limited
                lines.append(f"| {shape} | {call} | {size:.1f} | {name} | {rss:.1f} | {bound:.1f} | "
                             f"{'yes' if rss <= bound else 'NO'} | {wall:.2f} | {status} | {limited} | "
                             f"{'YES' if bad else 'no'} | `{last}` |")
                print(lines[-1], flush=True)
    if args.output:
        with open(args.output, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
