#!/usr/bin/env python3
"""Runs of zonepoint with domain entries given as objects, against the local mock world.

Each scene prints its .env (credentials masked), the run's output and exit status, the requests
the mock received, and the zone's address records afterwards. The exit status is 0 when every
scene did what it shows.
"""

import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mockworld  # noqa: E402
import slowdown  # noqa: E402
from mockworld import ADDRESS6, ADDRESS6_HOST, Provider, World, record  # noqa: E402

API_KEY = "pk1_demo_key"
API_SECRET = "sk1_demo_secret"
IP = "203.0.113.7"
OLD = "198.51.100.20"
OLD6 = "2a01:4f8:c17:b8f::20"
VPS = "198.51.100.80"

ZONE = [
    record("1001", "example.com", OLD, ttl="3600", notes="apex"),
    record("1002", "home.example.com", OLD),
    record("1003", "vps.example.com", VPS, notes="the VPS, not at home"),
    record("1004", "example.com", OLD6, "AAAA"),
    record("1005", "home.example.com", "2A01:04F8:0C17:0B8F:0000:0000:0000:0002", "AAAA"),
    record("1006", "mail.example.com", "198.51.100.25"),
]

SCENES = [
    # title, entries, how the world is changed, the exit status shown, the records to be changed
    ("A zone with a VPS record: only the apex and home are kept current",
     [{"domain": "example.com", "names": ["", "home"]}], None, 0, {"1001", "1002"}),
    ("A and AAAA updated in one run, the apex's TTL kept",
     [{"domain": "example.com", "names": ["", "home"], "types": ["A", "AAAA"], "ttl": "keep"}], None, 0,
     {"1001", "1002", "1004"}),
    ("An AAAA record holding the machine's address in another text form is left alone",
     [{"domain": "example.com", "names": ["home"], "types": ["AAAA"]}], None, 0, set()),
    ("IPv6 unreachable: the A records are still updated, then the run fails",
     [{"domain": "example.com", "names": ["", "home"], "types": ["A", "AAAA"]}],
     lambda world: world.refuse.add(ADDRESS6_HOST), 1, {"1001", "1002"}),
    ("A typo in an object entry is refused before any request",
     [{"domain": "example.com", "nmes": ["", "home"]}], None, 1, set()),
]


def env_text(env: dict) -> str:
    """.env as a person writes it: one line per member, one per domain entry."""
    entries = ",\n".join("    " + json.dumps(e) for e in env["domains"])
    return (f'{{\n  "secretapikey": {json.dumps(env["secretapikey"])},\n  "apikey": {json.dumps(env["apikey"])},\n'
            f'  "domains": [\n{entries}\n  ]\n}}\n')


def run_scene(binary, tmp, certs, title, entries, change, status, changed) -> bool:
    zones = {"example.com": copy.deepcopy(ZONE)}
    world = World(certs, IP + "\n", Provider(API_KEY, API_SECRET, zones))
    if change:
        change(world)
    work = tempfile.mkdtemp(dir=tmp)
    env = {"secretapikey": API_SECRET, "apikey": API_KEY, "domains": entries}
    with open(os.path.join(work, ".env"), "w") as f:
        f.write(env_text(env))
    print(f"=== {title}\n")
    print("$ cat .env   # credentials masked")
    sys.stdout.write(env_text({**env, "secretapikey": "sk1_...", "apikey": "pk1_..."}))
    empty = os.path.join(tmp, "no-certs")
    os.makedirs(empty, exist_ok=True)
    environment = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": world.proxy_url, "SSL_CERT_FILE": certs.ca_file,
                   "SSL_CERT_DIR": empty, "TZ": "UTC", **slowdown.kept_environment()}
    with world:
        print("$ zonepoint", flush=True)
        proc = subprocess.run([binary], cwd=work, env=environment, timeout=120, capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    sys.stdout.write("".join("[stderr] " + line + "\n" for line in proc.stderr.splitlines()))
    print(f"\nexit status {proc.returncode}")
    print("requests the mock received:" + ("" if world.requests else " none"))
    for r in world.requests:
        print(f"  {r.method} https://{r.host}{r.path}")
    print("CONNECT tunnels asked for: " +
          (", ".join(f"{host} {n}" for host, n in sorted(world.tunnels.items())) or "none") +
          "".join(f" ({host} refused)" for host in sorted(world.refuse)))
    print("address records at the mock provider now:")
    now = {r["id"]: r for r in zones["example.com"]}
    for r in ZONE:
        if r["type"] in ("A", "AAAA"):
            mark = "changed" if now[r["id"]] != r else "as it was"
            print(f"  {r['id']} {r['name']:<18} {r['type']:<4} ttl {now[r['id']]['ttl']:<5} "
                  f"{now[r['id']]['content']:<40} {mark}")
    print()
    edited = {r["id"] for r in ZONE if now[r["id"]] != r}
    return proc.returncode == status and edited == changed and all(
        now[i]["content"] in (IP, ADDRESS6) for i in changed)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="zonepoint-demo-") as tmp:
        certs = mockworld.Certificates(os.path.join(tmp, "ca"))
        print(f"The mock's address services answer {IP} and {ADDRESS6}.\n")
        failed = [scene[0] for scene in SCENES if not run_scene(binary, tmp, certs, *scene)]
    for title in failed:
        print(f"not as shown: {title}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
