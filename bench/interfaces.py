#!/usr/bin/env python3
"""What reading the addresses from an interface saves: a dual-stack run whose IPv4 and IPv6
addresses come from an interface ("iface:NAME") beside the same run asking the address services.

Runs in a network namespace of its own (unshare -n, as root), with a veth pair holding the
addresses the mock world's services answer, so that both runs make the same edits through the
same local mock world (CONNECT proxy, TLS, fake provider) on 127.0.0.1. Prints the table and
writes it to bench/INTERFACES.md.

  bench/interfaces.py --binary PATH [--runs N] [--output FILE]
"""

import argparse
import copy
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import mockworld  # noqa: E402
from mockworld import Provider, World  # noqa: E402
from run import API_KEY, API_SECRET, IP, IP6, address_of, env_domains, measure, per_host, scenario  # noqa: E402

IFACE = "zpbench0"
ISOLATED = "ZONEPOINT_BENCH_ISOLATED"
SCENARIOS = [
    scenario("i1", "dual stack: 1 domain x 5 records, A and AAAA, up to date", {"one.example": (5, 0)},
             types=("A", "AAAA")),
    scenario("i6", "dual stack: 10 domains x 20 records, A and AAAA, 10 + 10 stale",
             {f"d{i}.example": (20, 1) for i in range(10)}, types=("A", "AAAA")),
]
SOURCES = {
    "services": {},  # the built-in address services, one per family
    "interface": {"address": [f"iface:{IFACE}"], "address6": [f"iface:{IFACE}"]},
}


def isolate() -> None:
    """Re-runs this script in a network namespace of its own, or, inside it, makes the LAN: loopback
    up and a veth pair holding the addresses the services answer."""
    if os.environ.get(ISOLATED):
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "link", "add", IFACE, "type", "veth", "peer", "name", IFACE + "p"],
                        ["ip", "link", "set", IFACE + "p", "up"], ["ip", "link", "set", IFACE, "up"],
                        ["ip", "addr", "add", IP + "/24", "dev", IFACE],
                        ["ip", "addr", "add", IP6 + "/64", "dev", IFACE, "nodad"]):
            subprocess.run(command, check=True)
        return
    if os.geteuid() != 0:
        raise SystemExit("bench/interfaces.py makes a veth pair in a namespace of its own: run it as root")
    os.environ[ISOLATED] = "1"
    os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def bench(world, sc, source: str, binary: str, runs: int, workdir: str, env: dict) -> dict:
    cwd = os.path.join(workdir, f"{sc['key']}-{source}")
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(cwd, ".env"), "w") as f:
        json.dump({"secretapikey": API_SECRET, "apikey": API_KEY, "domains": env_domains(sc), **SOURCES[source]}, f)
    walls, cpus, rss = [], [], []
    for i in range(runs + 1):  # the first run warms caches and is not counted
        world.provider.zones = copy.deepcopy(sc["zones"])
        world.tunnels.clear()
        world.handshakes.clear()
        wall, cpu, maxrss, status, _, stderr = measure([binary], cwd, env)
        if status != 0:
            raise SystemExit(f"{source} failed in scenario {sc['key']}: status {status}: {stderr[-500:]!r}")
        for domain in sc["domains"]:
            for r in world.provider.zones[domain]:
                if address_of(sc, r["type"]) and r["content"] != address_of(sc, r["type"]):
                    raise SystemExit(f"{source} left {r['name']} ({r['type']}) stale in scenario {sc['key']}")
        if i:
            walls.append(wall)
            cpus.append(cpu)
            rss.append(maxrss)
    return {"median": statistics.median(walls), "min": min(walls), "max": max(walls),
            "cpu": statistics.median(cpus), "rss": max(rss), "tunnels": dict(world.tunnels),
            "handshakes": dict(world.handshakes)}


def main() -> int:
    isolate()
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--output", default=os.path.join(HERE, "INTERFACES.md"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    results = {}
    with tempfile.TemporaryDirectory(prefix="zonepoint-bench-iface-") as tmp:
        world = World(mockworld.Certificates(os.path.join(tmp, "ca")), IP + "\n", Provider(API_KEY, API_SECRET, {}))
        world.start()
        no_dir = os.path.join(tmp, "no-certs")
        os.mkdir(no_dir)
        env = {"PATH": "/usr/bin:/bin", "HTTPS_PROXY": world.proxy_url, "SSL_CERT_FILE": world.certs.ca_file,
               "SSL_CERT_DIR": no_dir, "TZ": "UTC", "LC_ALL": "C"}
        try:
            for sc in SCENARIOS:
                for source in SOURCES:
                    r = results.setdefault(sc["key"], {})[source] = bench(world, sc, source, binary, args.runs,
                                                                          tmp, env)
                    print(f"scenario {sc['key']} {source:<9} {r['median'] * 1000:7.1f} ms  cpu {r['cpu'] * 1000:6.1f} "
                          f"ms  rss {r['rss'] / 1024:5.1f} MiB  handshakes {per_host(r['handshakes'])}", flush=True)
        finally:
            world.stop()
    lines = ["# Interface sources: the run time they save", "",
             "Written by `bench/interfaces.py`; do not edit by hand.", "",
             f"- machine: {platform.system()} {platform.release()} {platform.machine()}, {os.cpu_count()} cores",
             f"- zonepoint: `{os.path.relpath(binary, os.path.join(HERE, '..'))}`; the local mock world on 127.0.0.1 "
             "in a network namespace of its own",
             "- services: `address` and `address6` left out (the built-in services, one request each); interface: "
             f"both `[\"iface:{IFACE}\"]`, a veth interface holding the same two addresses",
             f"- wall: median (min-max) of {args.runs} runs after one warm-up run; CPU: median; RSS: the largest", "",
             "| scenario | addresses from | wall median (min-max) ms | CPU ms | peak RSS MiB | TLS handshakes |",
             "|---|---|---|---|---|---|"]
    for sc in SCENARIOS:
        for source in SOURCES:
            r = results[sc["key"]][source]
            lines.append(f"| {sc['key']}. {sc['title']} | {source} | {r['median'] * 1000:.1f} "
                         f"({r['min'] * 1000:.1f}-{r['max'] * 1000:.1f}) | {r['cpu'] * 1000:.1f} | "
                         f"{r['rss'] / 1024:.1f} | {per_host(r['handshakes'])} |")
    lines.append("")
    for sc in SCENARIOS:
        by = results[sc["key"]]
        saved = (by["services"]["median"] - by["interface"]["median"]) * 1000
        lines.append(f"Scenario {sc['key']}: the interface saves {saved:.1f} ms of the median run "
                     f"({by['interface']['median'] / by['services']['median']:.2f} of its time).")
    table = "\n".join(lines) + "\n"
    with open(args.output, "w") as f:
        f.write(table)
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
