"""The router as an address source ("router" in "address"): the LAN's gateway asked over UPnP IGD
for its WAN address, and the warning when that address says the line is behind a carrier's NAT or
a second NAT.

The suite's own network namespace is the LAN: it holds the program and the mock world. The gateway
is a namespace of its own, made here, joined to it by a veth pair (192.168.77.1 the router,
192.168.77.2 this machine, the LAN's default route through the router), its WAN side a second
veth pair inside it. Debian's miniupnpd is the gateway, with each WAN address; for the rows where
miniupnpd cannot be the router (it leaves a private or carrier-grade NAT WAN address out of its
answer, where other routers give it), upnp_standin.py, a minimal gateway of its own, answers the
same SSDP and SOAP. Everything made here is removed by its process or interface name whatever way
a case ends. Needs root with CAP_NET_ADMIN, unshare and nsenter, and miniupnpd: skipped without.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import slowdown
from harness import IP, Case, address_get, config, edit_call, record, retrieve_call
from mockworld import ADDRESS_HOST

HERE = os.path.dirname(os.path.abspath(__file__))
MINIUPNPD = "/usr/sbin/miniupnpd"
STANDIN = os.path.join(HERE, "upnp_standin.py")
GATEWAY = "192.168.77.1"
LAN_ADDRESS = "192.168.77.2"
LAN_LINK, GATEWAY_LINK, WAN_LINK, WAN_PEER = "router-lan", "router-gw", "router-wan", "router-wanp"
# A public address miniupnpd gives as its own (it takes the documentation blocks for reserved).
PUBLIC_WAN = "81.2.69.142"
OLD = "198.51.100.1"
FIRST = "https://" + ADDRESS_HOST

ROUTER = "router over UPnP"
NO_WAN = (f"{ROUTER} failed: the router gave no WAN address (routers leave it out when it is private "
          "or carrier-grade NAT)")
NOT_FOUND = f"{ROUTER} failed: no UPnP device on the LAN answered a search within 2 s"


def unreachable(why: str) -> str:
    return f"{why}, so inbound connections to {IP} will not reach this machine"


SECOND_NAT = unreachable("another NAT stands in front of the router")
CARRIER_NAT = unreachable("the line is behind the carrier's NAT")
WITHHELD = ("warning: the router gives no WAN address over UPnP, as routers do when theirs is private or "
            f"carrier-grade NAT, while the address services see {IP}: {SECOND_NAT}")


def slow(case):
    return unittest.skipUnless(os.environ.get("ZONEPOINT_SLOW"), "slow: run with --slow")(case)


def run(*command, check=True) -> subprocess.CompletedProcess:
    """One command of the set-up, its output kept for the failure message."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(command)}: status {done.returncode}: {done.stdout.decode()}")
    return done


def missing() -> str:
    """Why the gateway cannot be made here, or ""."""
    for tool in ("ip", "unshare", "nsenter"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.exists(MINIUPNPD):
        return "miniupnpd is not installed (apt-get install miniupnpd; its daemon stays off)"
    probe = run("ip", "link", "add", "router-probe", "type", "veth", "peer", "name", "router-probe1", check=False)
    if probe.returncode != 0:
        return f"making a veth pair needs root with CAP_NET_ADMIN: {probe.stdout.decode().strip()}"
    run("ip", "link", "del", "router-probe")
    return ""


def said_as_is(address: str) -> list:
    """The lookup's lines when the router answers its carrier-grade NAT or private WAN address."""
    block, why = (("100.64.0.0/10, carrier-grade NAT", CARRIER_NAT) if address.startswith("100.")
                  else ("192.168.0.0/16, private", SECOND_NAT))
    return [f"{ROUTER} failed: the router answered {address}, which is not a public address ({block})",
            f"warning: the router's WAN address is {address} ({block}) while the address services see {IP}: {why}",
            f"SERVER IP: {IP}"]


class Daemon:
    """A process started in the router's namespace, its output collected; `ready` is set when a line
    holds `sign`."""

    def __init__(self, command: list, sign: str):
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines: list = []
        self.ready = threading.Event()
        self.sign = sign
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            if self.sign in line:
                self.ready.set()
        self.ready.set()  # ended: wait no more

    def wait_ready(self) -> None:
        self.ready.wait(slowdown.seconds(20))
        if self.proc.poll() is not None or not self.ready.is_set():
            self.stop()
            raise AssertionError("the gateway did not start:\n" + "".join(self.lines))

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.reader.join(10)


class Router(Case):
    """Each case sets the router's WAN address and starts its gateway, then runs the program."""

    zones = {"example.com": [record("1", "home.example.com", OLD)]}

    @classmethod
    def setUpClass(cls):
        why = missing()
        if why:
            raise unittest.SkipTest(why)
        cls.scratch = tempfile.mkdtemp(prefix="zonepoint-router-")
        # The router's namespace lives as long as this process: it ends with it.
        cls.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo up; exec sleep 3600"],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            if cls.holder.stdout.readline() != b"up\n":
                raise AssertionError("the router's namespace was not made")
            cls.router = ["nsenter", "-t", str(cls.holder.pid), "-n"]
            run("ip", "link", "add", LAN_LINK, "type", "veth", "peer", "name", GATEWAY_LINK,
                "netns", str(cls.holder.pid))
            run("ip", "addr", "add", LAN_ADDRESS + "/24", "dev", LAN_LINK)
            run("ip", "link", "set", LAN_LINK, "up")
            run("ip", "route", "add", "default", "via", GATEWAY)
            r = cls.router
            run(*r, "ip", "link", "set", "lo", "up")
            run(*r, "ip", "addr", "add", GATEWAY + "/24", "dev", GATEWAY_LINK)
            run(*r, "ip", "link", "set", GATEWAY_LINK, "up")
            run(*r, "ip", "link", "add", WAN_LINK, "type", "veth", "peer", "name", WAN_PEER)
            run(*r, "ip", "link", "set", WAN_LINK, "up")
            run(*r, "ip", "link", "set", WAN_PEER, "up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        run("ip", "link", "del", LAN_LINK, check=False)  # takes its peer, and the default route
        cls.holder.kill()
        cls.holder.wait(10)
        cls.holder.stdout.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def wan(self, address: str, prefix: int) -> None:
        """The router's WAN side holds `address` alone, as the kernel tells."""
        r = self.router
        run(*r, "ip", "addr", "flush", "dev", WAN_LINK)
        run(*r, "ip", "addr", "add", f"{address}/{prefix}", "dev", WAN_LINK)
        shown = json.loads(run(*r, "ip", "-j", "-4", "addr", "show", "dev", WAN_LINK).stdout)
        self.assertEqual([a["local"] for a in shown[0]["addr_info"]], [address])
        lan = json.loads(run("ip", "-j", "-4", "addr", "show", "dev", LAN_LINK).stdout)
        self.assertEqual([a["local"] for a in lan[0]["addr_info"]], [LAN_ADDRESS])

    def miniupnpd(self, address: str, prefix: int) -> Daemon:
        """Debian's miniupnpd as the gateway, its WAN side holding `address`: UPnP IGD on the LAN,
        NAT-PMP and port mapping requests refused (nothing is forwarded)."""
        self.wan(address, prefix)
        conf = os.path.join(self.scratch, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(f"ext_ifname={WAN_LINK}\nlistening_ip={GATEWAY_LINK}\nport=5000\nenable_upnp=yes\n"
                    "enable_natpmp=no\nsecure_mode=yes\nsystem_uptime=no\n"
                    "uuid=3d3cec3a-8cf0-11e0-98ee-00163e000001\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        daemon = Daemon([*self.router, MINIUPNPD, "-d", "-f", conf, "-P", os.path.join(self.scratch, "pid")],
                        "HTTP listening on port")
        self.addCleanup(daemon.stop)
        daemon.wait_ready()
        return daemon

    def standin(self, mode: str, address: str = "") -> Daemon:
        """upnp_standin.py as the gateway: it answers `address` as its WAN address, or trickles."""
        self.wan(address or PUBLIC_WAN, 24)
        daemon = Daemon([*self.router, sys.executable, STANDIN, GATEWAY, mode, address], "ready")
        self.addCleanup(daemon.stop)
        daemon.wait_ready()
        return daemon

    def progress(self, result) -> list:
        """The lines before the first "checking": the address lookup's."""
        lines = result.stdout.splitlines()
        return lines[:lines.index("checking example.com")] if "checking example.com" in lines else lines

    def updated_to(self, result, address: str) -> None:
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "UPDATED home.example.com")
        self.assertEqual(self.edits()[0].json()["content"], address)

    def test_a_public_wan_address_is_the_address(self):
        self.miniupnpd(PUBLIC_WAN, 24)
        router_line = f"{ROUTER} answered {PUBLIC_WAN}"
        result = self.zonepoint(config("example.com", address=["router"]))
        self.assertEqual(self.progress(result), [router_line, f"SERVER IP: {PUBLIC_WAN}"])
        self.updated_to(result, PUBLIC_WAN)
        self.assertEqual(self.calls(), [retrieve_call("example.com"), edit_call("example.com", "1")])
        # and it counts in "agree" beside a service that sees the same address, asked in its turn
        self.world.address = PUBLIC_WAN + "\n"
        service_line = f"address service {FIRST} answered {PUBLIC_WAN}"
        for listed, lines in ((["router", FIRST], [router_line, service_line]),
                              ([FIRST, "router"], [service_line, router_line])):
            with self.subTest(listed=listed):
                self.world.requests.clear()
                self.world.provider.zones["example.com"][0]["content"] = OLD
                result = self.zonepoint(config("example.com", address=listed, agree=2))
                self.assertEqual(self.progress(result), lines + [f"SERVER IP: {PUBLIC_WAN}"])
                self.updated_to(result, PUBLIC_WAN)

    def test_behind_another_nat_the_run_warns_and_updates_all_the_same(self):
        # (gateway, its WAN address and prefix, what its answer is refused for, the warning)
        cases = [
            ("miniupnpd, carrier-grade NAT", "miniupnpd", "100.72.3.4", 10, NO_WAN, WITHHELD),
            ("miniupnpd, private", "miniupnpd", "192.168.1.20", 24, NO_WAN, WITHHELD),
            ("a router that says carrier-grade NAT", "answer", "100.72.3.4", 10,
             f"{ROUTER} failed: the router answered 100.72.3.4, which is not a public address "
             "(100.64.0.0/10, carrier-grade NAT)",
             "warning: the router's WAN address is 100.72.3.4 (100.64.0.0/10, carrier-grade NAT) while the "
             f"address services see {IP}: {CARRIER_NAT}"),
            ("a router that says private", "answer", "10.1.2.3", 8,
             f"{ROUTER} failed: the router answered 10.1.2.3, which is not a public address (10.0.0.0/8, private)",
             "warning: the router's WAN address is 10.1.2.3 (10.0.0.0/8, private) while the address services "
             f"see {IP}: {SECOND_NAT}"),
        ]
        for name, gateway, address, prefix, refused, warning in cases:
            with self.subTest(name):
                self.world.requests.clear()
                self.world.provider.zones["example.com"][0]["content"] = OLD
                daemon = (self.miniupnpd(address, prefix) if gateway == "miniupnpd"
                          else self.standin(gateway, address))
                allowed = [[refused, warning, f"SERVER IP: {IP}"]]
                if gateway == "miniupnpd":
                    # Bookworm's miniupnpd (2.3.1) leaves such an address out of its answer;
                    # trixie's gives it as it is. The lines follow what the router said.
                    allowed.append(said_as_is(address))
                try:
                    result = self.zonepoint(config("example.com", address=["router", FIRST]))
                    self.assertIn(self.progress(result), allowed)
                    self.updated_to(result, IP)
                    self.assertEqual(self.calls(), [address_get(), retrieve_call("example.com"),
                                                    edit_call("example.com", "1")])
                    # A dry run warns the same, and sends no edit.
                    self.world.requests.clear()
                    self.world.provider.zones["example.com"][0]["content"] = OLD
                    result = self.zonepoint(config("example.com", address=["router", FIRST]),
                                            args=("--dry-run",))
                    self.assertIn(self.progress(result), allowed)
                    self.assertTrue(result.stdout.splitlines()[-1].startswith("would update home.example.com"),
                                    result.stdout)
                    self.assertEqual(self.edits(), [])
                finally:
                    daemon.stop()  # before the next row's starts

    def test_no_gateway_on_the_lan_is_one_line(self):
        result = self.zonepoint(config("example.com", address=["router", FIRST]))
        self.assertEqual(self.progress(result), [NOT_FOUND, f"SERVER IP: {IP}"])
        self.updated_to(result, IP)
        # with the router alone, the run ends as when no service answers
        self.world.requests.clear()
        result = self.zonepoint(config("example.com", address=["router"]))
        self.assertEqual((result.status, result.stdout), (1, NOT_FOUND + "\n"))
        self.assertEqual(result.report, f"no address service gave an IPv4 address: {NOT_FOUND}\n")
        self.assertEqual(self.calls(), [])
        # and without a route for the search, as in a container without the host's network: the
        # line says so, and nothing miniupnpc prints of its own reaches the output
        run("ip", "route", "del", "default")
        try:
            result = self.zonepoint(config("example.com", address=["router"]))
        finally:
            run("ip", "route", "add", "default", "via", GATEWAY)
        unsent = f"{ROUTER} failed: the search for a UPnP gateway could not be sent: no network to send it on"
        self.assertEqual((result.status, result.stdout), (1, unsent + "\n"))
        self.assertEqual(result.report, f"no address service gave an IPv4 address: {unsent}\n")

    @slow
    def test_a_router_that_trickles_its_answer_is_given_up_on(self):
        self.standin("trickle")
        result = self.zonepoint(config("example.com", address=["router", FIRST]))
        self.assertEqual(self.progress(result), [f"{ROUTER} failed: the router did not answer within 10 s",
                                                 f"SERVER IP: {IP}"])
        self.updated_to(result, IP)
