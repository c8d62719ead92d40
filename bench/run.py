#!/usr/bin/env python3
"""Benchmark: zonepoint against a curl+jq shell updater and a single-curl floor.

All three talk to the local mock world (tests/e2e/mockworld.py) through HTTPS_PROXY, with the
mock's CA in SSL_CERT_FILE, over the same scenarios. For each scenario and tool it measures wall
time (median, min and max of several runs), CPU time, peak RSS (the largest process of the run,
from wait4), TCP tunnels and TLS handshakes per host (counted by the mock) and the bytes the
client sent on the wire (counted by a relay in front of the mock, in one extra run).

  bench/run.py --binary build/release/zonepoint [--runs N] [--output bench/RESULTS.md]
"""

import argparse
import copy
import datetime
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import mockworld  # noqa: E402
from mockworld import ADDRESS6, ADDRESS6_HOST, ADDRESS_HOST, PROVIDER_HOST, Provider, World, record  # noqa: E402

API_KEY = "pk1_bench_key"
API_SECRET = "sk1_bench_secret"
IP = "203.0.113.7"
OLD = "198.51.100.1"
IP6 = ADDRESS6
OLD6 = "2a01:4f8:c17:b8f::99"
API = "https://api.porkbun.com/api/json/v3/dns"


# ---------------------------------------------------------------------------------------------
# Scenarios


def zone(domain: str, count: int, stale: int, types: tuple = ("A",)) -> list:
    """`count` records: A records of hosts below the domain, every 7th an AAAA, `stale` stale of
    each type kept."""
    records = []
    for i in range(count):
        type_ = "AAAA" if i % 7 == 6 else "A"
        content = (IP6 if "AAAA" in types else "2001:db8::1") if type_ == "AAAA" else IP
        records.append(record(str(100000 + i), f"h{i}.{domain}", content, type_))
    for type_, old in (("A", OLD), ("AAAA", OLD6)):
        if type_ in types:
            of_type = [r for r in records if r["type"] == type_]
            for r in of_type[len(of_type) // 2: len(of_type) // 2 + stale]:
                r["content"] = old
    return records


def scenario(key, title, domains: dict, trust: str = "test", types: tuple = ("A",)):
    """domains: name -> (record count, stale count). trust: "test" (the mock's CA alone) or
    "system" (the system's roots and the mock's CA, in one bundle). types: the record types
    kept; beyond "A" alone, the domains are given as objects naming them."""
    return {"key": key, "title": title, "domains": list(domains), "trust": trust, "types": types,
            "zones": {d: zone(d, n, s, types) for d, (n, s) in domains.items()}}


def env_domains(sc) -> list:
    """The "domains" member of the scenario's .env."""
    if sc.get("types", ("A",)) == ("A",):
        return sc["domains"]
    return [{"domain": d, "types": list(sc["types"])} for d in sc["domains"]]


def address_of(sc, type_: str):
    """The address a record of `type_` is to hold, or None when the scenario does not keep it."""
    if type_ not in sc.get("types", ("A",)):
        return None
    return IP if type_ == "A" else IP6


SCENARIOS = [
    scenario("0", "start-up: no domains (address lookup only)", {}),
    scenario("0s", "start-up, with the system's ~140 roots trusted too", {}, trust="system"),
    scenario("1", "1 domain, up to date", {"one.example": (5, 0)}),
    scenario("2", "1 domain, 1 stale record", {"one.example": (5, 1)}),
    scenario("3", "10 domains x 20 records, 10 stale",
             {f"d{i}.example": (20, 1) for i in range(10)}),
    scenario("4", "100 domains x 5 records, up to date",
             {f"d{i}.example": (5, 0) for i in range(100)}),
    scenario("5", "1 domain, 20,000 records, 1 stale", {"big.example": (20000, 1)}),
    scenario("5b", "1 domain, 40,000 records, 1 stale", {"big.example": (40000, 1)}),
    scenario("6", "dual stack: 10 domains x 20 records, A and AAAA, 10 + 10 stale",
             {f"d{i}.example": (20, 1) for i in range(10)}, types=("A", "AAAA")),
]


def expected_calls(sc) -> list:
    """The requests a correct updater makes, for the floor to replay: (method, url, body)."""
    auth = json.dumps({"apikey": API_KEY, "secretapikey": API_SECRET}, separators=(",", ":"))
    objects = sc.get("types", ("A",)) != ("A",)
    calls = [("GET", "https://api.ipify.org", None)]
    if address_of(sc, "AAAA"):
        calls.append(("GET", "https://api6.ipify.org", None))
    for domain in sc["domains"]:
        calls.append(("POST", f"{API}/retrieve/{domain}", auth))
        stale = {}
        for r in sc["zones"][domain]:
            address = address_of(sc, r["type"])
            if address and r["content"] != address:
                stale[r["type"], r["name"]] = r
        for (type_, name), r in stale.items():
            sub = "" if name == domain else name[: -len(domain) - 1]
            members = {"apikey": API_KEY, "content": address_of(sc, type_), "name": sub,
                       "secretapikey": API_SECRET, "ttl": "600", "type": type_}
            if objects:  # an object entry sends back the record's own prio and notes
                members.update(prio=r["prio"], notes=r["notes"])
            body = json.dumps(members, sort_keys=True, separators=(",", ":"))
            calls.append(("POST", f"{API}/edit/{domain}/{r['id']}", body))
    return calls


# ---------------------------------------------------------------------------------------------
# Tools


def floor_command(sc, proxy: str, ca: str) -> list:
    command = ["curl"]
    for i, (method, url, body) in enumerate(expected_calls(sc)):
        if i:
            command.append("--next")
        command += ["-sS", "-o", "/dev/null", "--proxy", proxy, "--cacert", ca]
        if method == "POST":
            command += ["-H", "Content-Type: application/json", "--data-binary", body]
        command.append(url)
    return command


def tool_command(tool: str, sc, binary: str, proxy: str, ca: str) -> list:
    if tool == "zonepoint":
        return [binary]
    if tool == "curl+jq":
        types = sc.get("types", ("A",))
        return ["bash", os.path.join(HERE, "peers", "curl-jq.sh")] + ([] if types == ("A",) else list(types))
    return floor_command(sc, proxy, ca)


# ---------------------------------------------------------------------------------------------
# Measuring


class Relay:
    """A TCP relay in front of the mock that counts the bytes clients send."""

    def __init__(self, target_port: int):
        self.target = ("127.0.0.1", target_port)
        self.sent = 0
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, count):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if count:
                    with self._lock:
                        self.sent += len(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._listener.close()


def measure(command, cwd, env):
    """Runs `command` once in `cwd`; (wall s, cpu s, peak RSS KiB, status, stdout, stderr).

    The command runs under GNU time, which reports the peak RSS of its largest descendant: a
    process forked straight from this (large) Python process would count Python's pages too."""
    rss_path = os.path.join(cwd, ".rss")
    command = ["/usr/bin/time", "-f", "%M", "-o", rss_path] + command
    out_path, err_path = os.path.join(cwd, ".out"), os.path.join(cwd, ".err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        started = time.perf_counter()
        pid = os.fork()
        if pid == 0:  # child
            try:
                os.chdir(cwd)
                os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
                os.execvpe(command[0], command, env)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - started
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    with open(rss_path) as f:
        maxrss = int(f.read().split()[-1])
    return (wall, usage.ru_utime + usage.ru_stime, maxrss, os.waitstatus_to_exitcode(status),
            stdout, stderr)


def check_result(world, sc, tool, status, stderr):
    if status != 0:
        raise SystemExit(f"{tool} failed in scenario {sc['key']}: status {status}: {stderr[-500:]!r}")
    if tool == "floor":
        return
    for domain in sc["domains"]:
        for r in world.provider.zones[domain]:
            address = address_of(sc, r["type"])
            if address and r["content"] != address:
                raise SystemExit(f"{tool} left {r['name']} ({r['type']}) stale in scenario {sc['key']}")


def bench_scenario(world, relay, sc, tool, binary, runs, workdir, base_env):
    if sc.get("trust") == "system":
        base_env = dict(base_env, SSL_CERT_FILE=base_env["SYSTEM_BUNDLE"])
    cwd = os.path.join(workdir, f"{sc['key']}-{tool}")
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(cwd, ".env"), "w") as f:
        json.dump({"secretapikey": API_SECRET, "apikey": API_KEY, "domains": env_domains(sc)}, f)
    command = tool_command(tool, sc, binary, base_env["HTTPS_PROXY"], base_env["SSL_CERT_FILE"])
    walls, cpus, rss = [], [], []
    for i in range(runs + 1):  # the first run warms caches and is not counted
        world.provider.zones = copy.deepcopy(sc["zones"])
        world.tunnels.clear()
        world.handshakes.clear()
        wall, cpu, maxrss, status, _, stderr = measure(command, cwd, base_env)
        check_result(world, sc, tool, status, stderr)
        if i:
            walls.append(wall)
            cpus.append(cpu)
            rss.append(maxrss)
    tunnels, handshakes = dict(world.tunnels), dict(world.handshakes)
    # one more run through the relay, for the bytes on the wire
    world.provider.zones = copy.deepcopy(sc["zones"])
    env = dict(base_env, HTTPS_PROXY=f"http://127.0.0.1:{relay.port}")
    relay.sent = 0
    command = tool_command(tool, sc, binary, env["HTTPS_PROXY"], env["SSL_CERT_FILE"])
    *_, status, _, stderr = measure(command, cwd, env)
    check_result(world, sc, tool, status, stderr)
    time.sleep(0.05)
    return {
        "median": statistics.median(walls), "min": min(walls), "max": max(walls),
        "cpu": statistics.median(cpus), "rss": max(rss), "sent": relay.sent,
        "tunnels": tunnels, "handshakes": handshakes, "runs": runs,
    }


# ---------------------------------------------------------------------------------------------
# Report


def machine_line() -> str:
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    jq = subprocess.run(["jq", "--version"], capture_output=True, text=True).stdout.strip()
    return (f"{platform.system()} {platform.release()} {platform.machine()}, {cpu}, "
            f"{os.cpu_count()} cores; {curl.split(' (')[0]} ({' '.join(curl.split()[2:4])}), {jq}")


def per_host(counts: dict) -> str:
    short = {ADDRESS_HOST: "addr", ADDRESS6_HOST: "addr6", PROVIDER_HOST: "api"}
    return " ".join(f"{short.get(h, h)}:{n}" for h, n in sorted(counts.items())) or "-"


def decode_figures(binary: str) -> list:
    """(records, bytes, median ms, min ms) of the in-process decoder benchmark, if it is built."""
    tool = os.path.join(os.path.dirname(binary), "zonepoint_decode_bench")
    if not os.path.exists(tool):
        return []
    out = subprocess.run([tool, "20000", "40000"], capture_output=True, text=True, check=True).stdout
    return [tuple(float(x) for x in line.split()[:4]) for line in out.splitlines()]


def report(results, baseline, runs, decode) -> str:
    lines = []
    lines.append("| scenario | tool | wall median (min-max) ms | CPU ms | peak RSS MiB | "
                 "TCP tunnels | TLS handshakes | bytes sent |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for sc in SCENARIOS:
        for tool in ("zonepoint", "curl+jq", "floor"):
            r = results[sc["key"]][tool]
            lines.append(
                f"| {sc['key']}. {sc['title']} | {tool} | {r['median'] * 1000:.1f} "
                f"({r['min'] * 1000:.1f}-{r['max'] * 1000:.1f}) | {r['cpu'] * 1000:.1f} | "
                f"{r['rss'] / 1024:.1f} | {per_host(r['tunnels'])} | {per_host(r['handshakes'])} | "
                f"{r['sent']:,} |")
    lines.append("")
    lines.append("| scenario | zonepoint / curl+jq (time) | zonepoint / floor (time) | "
                 "zonepoint RSS / single curl RSS |")
    lines.append("|---|---|---|---|")
    for sc in SCENARIOS:
        z = results[sc["key"]]["zonepoint"]
        p = results[sc["key"]]["curl+jq"]
        f = results[sc["key"]]["floor"]
        lines.append(f"| {sc['key']} | {z['median'] / p['median']:.3f} ({p['median'] / z['median']:.1f}x faster) | "
                     f"{z['median'] / f['median']:.3f} | {z['rss'] / baseline['rss']:.2f} |")
    lines.append("")
    lines.append(f"Single `curl` fetching one HTTPS URL: {baseline['median'] * 1000:.1f} ms, "
                 f"peak RSS {baseline['rss'] / 1024:.1f} MiB.")
    if all(k in results for k in ("2", "5", "5b")):  # not in a run of some scenarios only
        z2, z5, z5b = (results[k]["zonepoint"] for k in ("2", "5", "5b"))
        lines.append(f"Records cost (zonepoint): 20,000 records add "
                     f"{(z5['median'] - z2['median']) * 1000:.1f} ms wall and "
                     f"{(z5['cpu'] - z2['cpu']) * 1000:.1f} ms CPU to scenario 2; 40,000 add "
                     f"{(z5b['median'] - z2['median']) * 1000:.1f} ms wall and "
                     f"{(z5b['cpu'] - z2['cpu']) * 1000:.1f} ms CPU.")
    for count, size, median, fastest in decode:
        lines.append(f"Decoding and selection alone, in process (`zonepoint_decode_bench`): {int(count):,} records "
                     f"({int(size):,} bytes) take {median:.1f} ms (median of 21, fastest {fastest:.1f} ms).")
    lines.append(f"Wall times are the median of {runs} runs after one warm-up run (fewer for the slowest "
                 "peer runs, see the runs column in the raw data); bytes sent are counted on the wire "
                 "(CONNECT, TLS and HTTP) in one extra run.")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--only", help="comma-separated scenario keys")
    args = parser.parse_args()
    for tool in ("curl", "jq", "bash", "/usr/bin/time"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed")
    binary = os.path.abspath(args.binary)
    global SCENARIOS
    if args.only:
        SCENARIOS = [s for s in SCENARIOS if s["key"] in args.only.split(",")]
    with tempfile.TemporaryDirectory(prefix="zonepoint-bench-") as tmp:
        world = World(mockworld.Certificates(os.path.join(tmp, "ca")), IP + "\n",
                      Provider(API_KEY, API_SECRET, {}))
        world.start()
        relay = Relay(world.port)
        # Every tool trusts the same roots: the mock's CA (SSL_CERT_FILE for zonepoint, --cacert
        # for curl) and no directory; the "system" scenario adds the system bundle to that file.
        no_dir = os.path.join(tmp, "no-certs")
        os.mkdir(no_dir)
        bundle = os.path.join(tmp, "system-and-test.pem")
        with open(bundle, "wb") as out:
            for path in ("/etc/ssl/certs/ca-certificates.crt", world.certs.ca_file):
                with open(path, "rb") as f:
                    out.write(f.read())
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HTTPS_PROXY": world.proxy_url,
               "SSL_CERT_FILE": world.certs.ca_file, "SSL_CERT_DIR": no_dir, "TZ": "UTC",
               "LC_ALL": "C", "SYSTEM_BUNDLE": bundle}
        # a single curl fetching one HTTPS URL: the RSS and start-up reference
        base = {"key": "b", "title": "", "domains": [], "zones": {}}
        baseline = bench_scenario(world, relay, base, "floor", binary, args.runs, tmp, env)
        results = {}
        for sc in SCENARIOS:
            results[sc["key"]] = {}
            for tool in ("zonepoint", "curl+jq", "floor"):
                runs = args.runs if tool != "curl+jq" or len(sc["domains"]) < 50 else max(3, args.runs // 3)
                results[sc["key"]][tool] = bench_scenario(world, relay, sc, tool, binary, runs, tmp, env)
                r = results[sc["key"]][tool]
                print(f"scenario {sc['key']:>2} {tool:<9} {r['median'] * 1000:8.1f} ms  "
                      f"cpu {r['cpu'] * 1000:7.1f} ms  rss {r['rss'] / 1024:5.1f} MiB  "
                      f"handshakes {per_host(r['handshakes'])}", flush=True)
        relay.close()
        world.stop()
    table = report(results, baseline, args.runs, decode_figures(binary))
    print()
    print(table)
    if not args.only:
        with open(args.output, "w") as f:
            f.write("# Benchmark results\n\n")
            f.write("Written by `scripts/bench` (bench/run.py); do not edit by hand.\n\n")
            f.write(f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC\n")
            f.write(f"- machine: {machine_line()}\n")
            f.write("- zonepoint: release build; peer: `bench/peers/curl-jq.sh`; floor: one `curl` "
                    "process fetching the same URLs in one invocation (`--next`)\n")
            f.write("- all three through the same local mock world (CONNECT proxy, TLS, fake "
                    "provider) on 127.0.0.1\n\n")
            f.write(table + "\n\n")
            f.write("Raw figures:\n\n```json\n" + json.dumps(results, indent=1) + "\n```\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
