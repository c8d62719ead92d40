"""Interface sources ("iface:NAME"): the address the kernel holds on an interface of this machine.

The IPv6 addresses are the kernel's own: a veth pair joins the suite's namespace to a second one,
where Debian's radvd advertises a prefix; the kernel's SLAAC makes the stable address from it and
its privacy extensions (use_tempaddr=2) a real temporary one beside it. A prefix withdrawn (its
preferred lifetime 0) leaves deprecated addresses. The cases need CAP_NET_ADMIN in the suite's
namespace (root, as CI runs), iproute2, util-linux's nsenter and radvd; without them they skip."""

import ipaddress
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import slowdown
from harness import IP, Case, address_get, config, edit_call, retrieve_call
from lan_hosts import host_address, host_entry, host_line
from mockworld import ADDRESS_HOST, record

IFACE = "zpif0"  # this machine's side of the LAN
ROUTER = "zprt0"  # the router's side, in its own namespace
# The stable address's interface id comes from the MAC (EUI-64): this one gives the highest id the
# kernel makes, so that a temporary address of the same prefix sorts below the stable one, and a
# rule that took temporaries (or the lowest of all) would publish the temporary one.
MAC = "fe:ff:ff:ff:ff:ff"
STABLE_ID = ":fcff:ffff:feff:ffff"
PREFIX_A = "2a02:d00:aa01:0"
PREFIX_B = "2a02:d00:bb02:0"
PUBLIC4 = "203.0.113.5"
OLD4 = "198.51.100.1"
OLD6 = "2a02:d00:ffff::1"
ZONES = {"example.com": [record("1", "home.example.com", OLD4)],
         "v6.org": [record("2", "v6.org", OLD6, "AAAA")]}
AAAA = {"domain": "v6.org", "types": ["AAAA"]}
# ip, sysctl and radvd live in /usr/sbin, which a user's PATH may leave out.
TOOLS = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")


def missing_tools() -> str:
    """Why the cases cannot run here, or ""."""
    for tool in ("ip", "nsenter", "unshare", "sysctl", "radvd"):
        if shutil.which(tool, path=TOOLS["PATH"]) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["ip", "link", "add", "zpprobe0", "type", "veth", "peer", "name", "zpprobe1"],
                           capture_output=True, text=True, env=TOOLS)
    if probe.returncode != 0:
        return f"no CAP_NET_ADMIN to make a veth pair ({probe.stderr.strip()})"
    subprocess.run(["ip", "link", "del", "zpprobe0"], check=True, env=TOOLS)
    return ""


def run(*command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=slowdown.seconds(30),
                          env=TOOLS, **kwargs)


def radvd_config(*prefixes) -> str:
    """radvd's configuration advertising each (prefix, preferred lifetime) on the router's side."""
    blocks = "".join(f"  prefix {prefix}::/64 {{\n    AdvOnLink on;\n    AdvAutonomous on;\n"
                     f"    AdvPreferredLifetime {preferred};\n    AdvValidLifetime 7200;\n  }};\n"
                     for prefix, preferred in prefixes)
    return (f"interface {ROUTER} {{\n  AdvSendAdvert on;\n  MinRtrAdvInterval 3;\n  MaxRtrAdvInterval 4;\n"
            f"{blocks}}};\n")


class Lan:
    """A veth pair from this namespace to a router's namespace of its own, held by a process that
    sleeps in it; radvd, when started, runs there. Everything goes when the LAN is closed, by id."""

    def __init__(self, directory: str):
        self.directory = directory
        self.radvd = None
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        try:
            own = os.readlink("/proc/self/ns/net")
            deadline = time.monotonic() + slowdown.seconds(10)
            while os.readlink(f"/proc/{self.holder.pid}/ns/net") == own:
                if time.monotonic() > deadline:
                    raise AssertionError("the router's namespace was not made in time")
                time.sleep(0.02)
            run("ip", "link", "add", IFACE, "address", MAC, "type", "veth", "peer", "name", ROUTER,
                "netns", str(self.holder.pid))
            self.router("ip", "link", "set", "lo", "up")
            self.router("ip", "link", "set", ROUTER, "up")
            self.router("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
            with open(f"/proc/sys/net/ipv6/conf/{IFACE}/use_tempaddr", "w") as f:
                f.write("2")
            run("ip", "link", "set", IFACE, "up")
        except BaseException:
            self.close()
            raise

    def router(self, *command) -> None:
        run("nsenter", "-t", str(self.holder.pid), "-n", *command)

    def advertise(self, *prefixes) -> None:
        """Has radvd advertise `prefixes` (prefix, preferred lifetime): started, or told to reread."""
        path = os.path.join(self.directory, "radvd.conf")
        with open(path, "w") as f:
            f.write(radvd_config(*prefixes))
        os.chmod(path, 0o600)
        if self.radvd is None:
            self.radvd = subprocess.Popen(
                ["nsenter", "-t", str(self.holder.pid), "-n", "radvd", "-n", "-C", path,
                 "-p", os.path.join(self.directory, "radvd.pid"), "-m", "stderr"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=TOOLS)
        else:
            self.radvd.send_signal(signal.SIGHUP)

    def addresses(self) -> list:
        """The global IPv6 addresses of IFACE as `ip -j` gives them."""
        shown = json.loads(run("ip", "-j", "-6", "addr", "show", "dev", IFACE).stdout)
        return [a for a in (shown[0]["addr_info"] if shown else []) if a.get("scope") == "global"]

    def wait(self, what: str, ready, seconds: float = 30) -> list:
        """The addresses once `ready(addresses)` holds; fails naming `what` after a bounded wait
        (SLAAC takes a router advertisement and a second of duplicate address detection)."""
        deadline = time.monotonic() + slowdown.seconds(seconds)
        while True:
            held = self.addresses()
            if ready(held):
                return held
            if time.monotonic() > deadline or (self.radvd is not None and self.radvd.poll() is not None):
                log = self.radvd.stderr.read().decode() if self.radvd and self.radvd.poll() is not None else ""
                raise AssertionError(f"{what}: the interface holds {held} {log}")
            time.sleep(0.1)

    def close(self) -> None:
        for process in (self.radvd, self.holder):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=slowdown.seconds(10))
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.radvd is not None:
            self.radvd.stderr.close()
        # The pair goes with the router's namespace; this is for a close before the move.
        subprocess.run(["ip", "link", "del", IFACE], capture_output=True, env=TOOLS)


def stable(held: list, prefix: str) -> list:
    """The stable addresses of `prefix`: made by SLAAC, past DAD, preferred."""
    return [a["local"] for a in held if a["local"].startswith(prefix + ":") and not a.get("temporary")
            and not a.get("tentative") and not a.get("deprecated")]


def temporary(held: list, prefix: str) -> list:
    return [a["local"] for a in held if a["local"].startswith(prefix + ":") and a.get("temporary")
            and not a.get("tentative")]


class InterfaceCase(Case):
    zones = ZONES

    def setUp(self):
        reason = missing_tools()
        if reason:
            self.skipTest(f"interface sources need a veth pair and radvd: {reason}")
        super().setUp()
        self.lan_dir = tempfile.TemporaryDirectory(prefix="zonepoint-iface-")
        self.addCleanup(self.lan_dir.cleanup)
        self.lan = Lan(self.lan_dir.name)
        self.addCleanup(self.lan.close)

    def slaac(self, prefix: str) -> tuple:
        """(stable, temporary) of `prefix` once the kernel holds both, the temporary sorting below
        the stable one (a temporary above it is made anew: its id is random)."""
        for attempt in range(5):
            try:
                held = self.lan.wait(f"a stable and a temporary address of {prefix}::/64",
                                     lambda held: stable(held, prefix) and temporary(held, prefix), 15)
            except AssertionError:
                if attempt == 4:
                    raise
                # On a busy machine the kernel has been seen to make a new prefix's stable address
                # without the temporary one beside it, and no later advertisement added it: made
                # again from the next advertisement, the stable address brings its temporary one.
                for kept in stable(self.lan.addresses(), prefix):
                    run("ip", "-6", "addr", "del", kept + "/64", "dev", IFACE)
                continue
            (kept,), temps = stable(held, prefix), temporary(held, prefix)
            self.assertEqual(kept, prefix + STABLE_ID, held)
            if all(packed(t) < packed(kept) for t in temps):
                return kept, temps
            for t in temps:
                run("ip", "-6", "addr", "del", t + "/64", "dev", IFACE)
        self.fail("every temporary address sorted above the stable one")


def packed(address: str) -> bytes:
    return ipaddress.IPv6Address(address).packed


class StableAddress(InterfaceCase):
    def test_the_stable_address_is_published_never_the_temporary_one(self):
        self.lan.advertise((PREFIX_A, 3600))
        kept, temps = self.slaac(PREFIX_A)
        result = self.zonepoint(config(AAAA, address6=[f"iface:{IFACE}"]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:3],
                         [f"interface {IFACE} answered {kept}", f"SERVER IPv6: {kept}", "checking v6.org"])
        self.assertEqual(self.calls(), [retrieve_call("v6.org"), edit_call("v6.org", "2")])
        self.assertEqual(self.edits()[0].json()["content"], kept)
        for t in temps:
            self.assertNotIn(t, result.stdout)
            self.assertFalse([r for r in self.world.requests if t.encode() in r.body])

    def test_a_new_prefix_is_followed_and_the_deprecated_one_left(self):
        self.lan.advertise((PREFIX_A, 3600))
        old, _ = self.slaac(PREFIX_A)
        result = self.zonepoint(config(AAAA, address6=[f"iface:{IFACE}"]))
        self.assertEqual((result.status, self.edits()[0].json()["content"]), (0, old), result.stderr)
        # The ISP hands out another prefix: the old one is withdrawn (preferred lifetime 0),
        # its addresses deprecated but still valid, and sorting below the new prefix's.
        self.lan.advertise((PREFIX_A, 0), (PREFIX_B, 3600))
        self.lan.wait("the old prefix deprecated", lambda held: not stable(held, PREFIX_A))
        new, temps = self.slaac(PREFIX_B)
        self.assertIn(old, [a["local"] for a in self.lan.addresses() if a.get("deprecated")])
        self.world.requests.clear()
        result = self.zonepoint(config(AAAA, address6=[f"iface:{IFACE}"]), args=("--dry-run",))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         [f"interface {IFACE} answered {new}", f"SERVER IPv6: {new}", "checking v6.org",
                          f"would update v6.org (record 2, AAAA) from {old} to {new}; no edit sent (--dry-run)"])
        result = self.zonepoint(config(AAAA, address6=[f"iface:{IFACE}"]))
        self.assertEqual((result.status, self.edits()[-1].json()["content"]), (0, new), result.stderr)

    def test_an_interface_with_only_unfit_addresses_is_a_failed_lookup(self):
        self.lan.advertise((PREFIX_A, 0))
        held = self.lan.wait("a deprecated address of the withdrawn prefix",
                             lambda held: any(a.get("deprecated") and not a.get("tentative")
                                              and not a.get("temporary") for a in held))
        (dead,) = [a["local"] for a in held if not a.get("temporary")]
        # IPv4 still goes ahead: the failed family holds back only its own records.
        run("ip", "addr", "add", PUBLIC4 + "/24", "dev", IFACE)
        both = {"domain": "example.com", "types": ["A"]}
        result = self.zonepoint(config(both, AAAA, address=[f"iface:{IFACE}"], address6=[f"iface:{IFACE}"]))
        self.assertEqual(result.status, 1)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:2], [f"interface {IFACE} answered {PUBLIC4}", f"SERVER IP: {PUBLIC4}"])
        self.assertTrue(lines[2].startswith(f"interface {IFACE} failed: it holds no stable public IPv6 address: "),
                        lines)
        self.assertIn(f"{dead} (deprecated)", lines[2])
        self.assertEqual(self.calls(), [retrieve_call("example.com"), edit_call("example.com", "1")])
        self.assertEqual(result.report, f"no address service gave an IPv6 address: {lines[2]}\n")


class Ipv4AndLinks(InterfaceCase):
    def test_a_public_ipv4_address_is_published(self):
        run("ip", "addr", "add", "192.168.7.2/24", "dev", IFACE)
        run("ip", "addr", "add", PUBLIC4 + "/24", "dev", IFACE)
        result = self.zonepoint(config("example.com", address=[f"iface:{IFACE}"]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:2], [f"interface {IFACE} answered {PUBLIC4}",
                                                          f"SERVER IP: {PUBLIC4}"])
        self.assertEqual(self.calls(), [retrieve_call("example.com"), edit_call("example.com", "1")])
        self.assertEqual(self.edits()[0].json()["content"], PUBLIC4)

    def test_a_private_ipv4_address_tells_of_nat_and_a_web_service_answers(self):
        run("ip", "addr", "add", "192.168.7.2/24", "dev", IFACE)
        nat = (f"interface {IFACE} failed: it holds 192.168.7.2 (192.168.0.0/16, private), no public IPv4 "
               "address: this machine is behind NAT, whose public address only a web service can tell, such as "
               "https://api.ipify.org in \"address\"")
        result = self.zonepoint(config("example.com", address=[f"iface:{IFACE}"]))
        self.assertEqual((result.status, result.stdout), (1, nat + "\n"))
        self.assertEqual(result.report, "no address service gave an IPv4 address: " + nat + "\n")
        self.assertEqual(self.calls(), [])
        result = self.zonepoint(config("example.com", address=[f"iface:{IFACE}", "https://" + ADDRESS_HOST]))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], nat)
        self.assertEqual(self.calls(), [address_get(), retrieve_call("example.com"), edit_call("example.com", "1")])

    def test_a_carrier_grade_nat_address_warns_when_a_web_service_answers(self):
        warning = (f"warning: interface {IFACE} holds 100.72.3.4 (100.64.0.0/10, carrier-grade NAT) while the "
                   f"address services see {IP}: the line is behind the carrier's NAT, so inbound connections to "
                   f"{IP} will not reach this machine")
        rows = [("carrier-grade NAT", ["100.72.3.4/10"], [warning]),
                ("private: the router may forward", ["192.168.7.2/24"], []),
                ("private and carrier-grade NAT", ["192.168.7.2/24", "100.72.3.4/10"], [warning]),
                ("two carrier-grade NAT addresses: one warning", ["100.72.3.4/10", "100.72.3.9/10"], [warning])]
        for name, held, warned in rows:
            with self.subTest(name):
                run("ip", "-4", "addr", "flush", "dev", IFACE)
                for address in held:
                    run("ip", "addr", "add", address, "dev", IFACE)
                result = self.zonepoint(config("example.com", address=[f"iface:{IFACE}", "https://" + ADDRESS_HOST]))
                self.assertEqual(result.status, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertTrue(lines[0].startswith(f"interface {IFACE} failed: it holds "), lines)
                self.assertEqual(lines[1:2 + len(warned)], warned + [f"SERVER IP: {IP}"])

    def test_a_missing_or_down_interface_is_one_line(self):
        rows = [("missing", "zpnone0", "there is no such interface", lambda: None),
                ("down", IFACE, "it is down", lambda: run("ip", "link", "set", IFACE, "down")),
                ("without carrier", IFACE, "it is up but has no carrier",
                 lambda: (run("ip", "link", "set", IFACE, "up"), self.lan.router("ip", "link", "set", ROUTER, "down")))]
        run("ip", "addr", "add", PUBLIC4 + "/24", "dev", IFACE)
        for name, iface, why, make in rows:
            with self.subTest(name):
                make()
                line = f"interface {iface} failed: {why}"
                result = self.zonepoint(config("example.com", address=[f"iface:{iface}"]))
                self.assertEqual((result.status, result.stdout), (1, line + "\n"))
                self.assertEqual(result.report, f"no address service gave an IPv4 address: {line}\n")
                self.assertEqual(self.calls(), [])


class HostsBehindTheRouter(InterfaceCase):
    """The machine's own AAAA and two LAN hosts' ("hostid6") follow the prefix radvd advertises."""
    NAS, PRINTER = "::1:2:3:4", "52:54:00:12:34:56"
    zones = {"v6.org": [record("2", "v6.org", OLD6, "AAAA"), record("3", "nas.v6.org", OLD6, "AAAA"),
                        record("4", "printer.v6.org", OLD6, "AAAA")]}

    def entries(self) -> dict:
        return config({"domain": "v6.org", "names": [""], "types": ["AAAA"]},
                      host_entry("v6.org", ["nas"], self.NAS), host_entry("v6.org", ["printer"], self.PRINTER),
                      address6=[f"iface:{IFACE}"])

    def published(self, machine: str, temps: list) -> None:
        """One run: one retrieve, the three records edited to `machine` and the hosts beside it,
        and no temporary address printed or sent."""
        self.transcribe(f"$ ip -6 addr show {IFACE} scope global\n" + "\n".join(
            f"    {a['local']}/{a['prefixlen']} " + " ".join(f for f in ("temporary", "deprecated") if a.get(f))
            for a in self.lan.addresses() if not a["local"].startswith("fe80:")) + "\n")
        self.world.requests.clear()
        result = self.zonepoint(self.entries())
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:5],
                         [f"interface {IFACE} answered {machine}", f"SERVER IPv6: {machine}", "checking v6.org",
                          host_line(machine, self.NAS), host_line(machine, self.PRINTER)])
        self.assertEqual(self.calls(), [retrieve_call("v6.org")] + [edit_call("v6.org", i) for i in "234"])
        self.assertEqual([e.json()["content"] for e in self.edits()],
                         [machine, host_address(machine, self.NAS), host_address(machine, self.PRINTER)])
        for t in temps:
            self.assertNotIn(t, result.stdout)
            self.assertFalse([r for r in self.world.requests if t.encode() in r.body])

    def test_the_hosts_follow_a_new_prefix(self):
        self.lan.advertise((PREFIX_A, 3600))
        old, temps = self.slaac(PREFIX_A)
        self.published(old, temps)
        self.lan.advertise((PREFIX_A, 0), (PREFIX_B, 3600))
        self.lan.wait("the old prefix deprecated", lambda held: not stable(held, PREFIX_A))
        new, newer_temps = self.slaac(PREFIX_B)
        self.published(new, temps + newer_temps)
        self.assertEqual({r["id"]: r["content"] for r in self.world.provider.zones["v6.org"]},
                         {"2": new, "3": host_address(new, self.NAS), "4": host_address(new, self.PRINTER)})


if __name__ == "__main__":
    unittest.main()
