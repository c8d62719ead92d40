#!/usr/bin/env python3
"""Serves the mock world for tests driven from the shell (container image, systemd units).

  serve.py --state DIR [--fail-first N] [--stall-address]

Writes DIR/port (the CONNECT proxy's port on 127.0.0.1), DIR/ca.pem (the CA that signed every
host's certificate) and DIR/env.json (a .env with the mock's keys and domains), then serves
until SIGTERM or SIGINT. Whenever a request has been answered it rewrites DIR/requests.json
(method, host, path, status and body of each) and DIR/zones.json (the provider's zones). With
--fail-first N, the first N retrieve calls are answered 500, which the program does not send
again, so each ends its run. With --stall-address, the address service never answers (a run
stays in progress until it is stopped or reaches its time bound).
"""

import argparse
import json
import os
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mockworld  # noqa: E402
from mockworld import ADDRESS_HOST, Answer, Provider, World, record  # noqa: E402

API_KEY = "pk1_serve_key_70ad"
API_SECRET = "sk1_serve_secret_4e1f"
IP = "203.0.113.7"
OLD = "198.51.100.20"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--stall-address", action="store_true")
    args = parser.parse_args()
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    zones = {
        "example.com": [record("1001", "example.com", OLD), record("1002", "home.example.com", OLD),
                        record("1003", "www.example.com", IP),
                        record("1004", "example.com", "2001:db8::7", "AAAA")],
        "example.net": [record("2001", "example.net", IP)],
    }
    world = World(mockworld.Certificates(os.path.join(state, "ca")), IP + "\n",
                  Provider(API_KEY, API_SECRET, zones))
    lock = threading.Lock()
    failures = {"left": args.fail_first}

    def fail_first(request):
        with lock:
            if "/dns/retrieve/" in request.path and failures["left"] > 0:
                failures["left"] -= 1
                return True
        return False

    world.script.append((fail_first, Answer(500, b'{"status":"ERROR","message":"busy"}')))
    if args.stall_address:
        world.on(ADDRESS_HOST, "/", Answer(fault="stall"))
    original = world._answer

    def answer_and_dump(request):
        answer = original(request)  # an edit changes the zone here
        with lock:
            dump(state, world)
        return answer

    world._answer = answer_and_dump
    world.start()
    shutil.copy(world.certs.ca_file, os.path.join(state, "ca.pem"))
    with open(os.path.join(state, "env.json"), "w") as f:
        json.dump({"secretapikey": API_SECRET, "apikey": API_KEY,
                   "domains": ["example.com", "example.net"]}, f, indent=2)
    with open(os.path.join(state, "port.tmp"), "w") as f:
        f.write(f"{world.port}\n")
    os.replace(os.path.join(state, "port.tmp"), os.path.join(state, "port"))
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    world.stop()
    dump(state, world)
    return 0


def dump(state: str, world: World) -> None:
    requests = [{"method": r.method, "host": r.host, "path": r.path,
                 "body": r.body.decode("utf-8", "replace")} for r in world.requests]
    for name, value in (("requests.json", requests), ("zones.json", world.provider.zones)):
        with open(os.path.join(state, name + ".tmp"), "w") as f:
            json.dump(value, f, indent=1)
        os.replace(os.path.join(state, name + ".tmp"), os.path.join(state, name))


if __name__ == "__main__":
    sys.exit(main())
