#!/usr/bin/env python3
"""A full zonepoint run against the local mock world, with a sample .env.

The mock plays the public address service (api.ipify.org) and the DNS provider
(api.porkbun.com) behind a CONNECT proxy on 127.0.0.1 with its own test CA, so the run is real
HTTPS end to end, with no internet and no real account.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mockworld  # noqa: E402
import slowdown  # noqa: E402
from mockworld import Provider, World, record  # noqa: E402

API_KEY = "pk1_demo_key"
API_SECRET = "sk1_demo_secret"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zonepoint-demo-") as tmp:
        zones = {
            "example.com": [
                record("1001", "example.com", "198.51.100.20"),
                record("1002", "home.example.com", "198.51.100.20"),
                record("1003", "www.example.com", "203.0.113.7"),
                record("1004", "example.com", "2001:db8::7", "AAAA"),
            ],
            "example.net": [record("2001", "example.net", "203.0.113.7")],
        }
        world = World(mockworld.Certificates(os.path.join(tmp, "ca")), "203.0.113.7\n",
                      Provider(API_KEY, API_SECRET, zones))
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        env = {"secretapikey": API_SECRET, "apikey": API_KEY,
               "domains": ["example.com", "example.net"]}
        with open(os.path.join(work, ".env"), "w") as f:
            json.dump(env, f, indent=2)
        os.chmod(os.path.join(work, ".env"), 0o600)
        print("sample .env (credentials are demo values):")
        print(json.dumps({**env, "secretapikey": "sk1_...", "apikey": "pk1_..."}, indent=2))
        empty = os.path.join(tmp, "no-certs")
        os.mkdir(empty)
        environment = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": world.proxy_url,
                       "SSL_CERT_FILE": world.certs.ca_file, "SSL_CERT_DIR": empty,
                       "TZ": os.environ.get("TZ", "UTC"), **slowdown.kept_environment()}
        with world:
            # First as a newcomer would: a dry run, which shows the edits and sends none.
            print("\n$ zonepoint --dry-run", flush=True)
            dry = subprocess.run([os.path.abspath(args.binary), "--dry-run"], cwd=work, timeout=120,
                                 env=environment)
            edits = [r for r in world.requests if "/dns/edit/" in r.path]
            print(f"\nexit status {dry.returncode}; edit calls the mock received: {len(edits)}")
            world.requests.clear()
            print("\n$ zonepoint", flush=True)
            proc = subprocess.run([os.path.abspath(args.binary)], cwd=work, timeout=120, env=environment)
        print(f"\nexit status {proc.returncode}")
        print(f"requests: {len(world.requests)}, TLS handshakes per host: {dict(world.handshakes)}")
        print("A records at the mock provider now:")
        stale = 0
        for domain, records in zones.items():
            for r in records:
                if r["type"] == "A":
                    print(f"  {r['name']:<20} {r['content']}")
                    stale += r["content"] != "203.0.113.7"
        return dry.returncode or (1 if edits else 0) or proc.returncode or (1 if stale else 0)


if __name__ == "__main__":
    sys.exit(main())
