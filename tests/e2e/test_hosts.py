"""Entries that keep the AAAA records of other hosts of the LAN ("hostid6"): each host's id joined
to the prefix of this machine's address, all the entries of a domain read from one retrieve."""

import json

from harness import IP, Case, address6_get, address_get, config, edit_call, record, retrieve_call, wire_body
from harness import API_KEY, API_SECRET
from lan_hosts import host_address, host_entry, host_line
from mockworld import ADDRESS6, ADDRESS6_HOST

DOMAIN = "lan.example"
OLD = "198.51.100.1"
OLD6 = "2a01:4f8:c17:b8f::99"
NAS, PRINTER = "::1:2:3:4", "52:54:00:12:34:56"
NEW_PREFIX = "2a01:4f8:c17:b900::2"  # the machine's address once the ISP has moved the prefix
ZONES = {
    DOMAIN: [
        record("601", DOMAIN, OLD, notes="the router's port forwards"),
        record("602", DOMAIN, OLD6, "AAAA", notes="this machine"),
        record("603", f"nas.{DOMAIN}", "2a01:4f8:c17:b8e:1:2:3:4", "AAAA", ttl="900", notes="nas"),
        record("604", f"printer.{DOMAIN}", "2a01:4f8:c17:b8e:5054:ff:fe12:3456", "AAAA", prio=None),
        record("605", f"nas.{DOMAIN}", OLD),  # A records of the hosts are not theirs to keep
    ],
    "other.example": [record("701", "other.example", OLD)],
}
MACHINE = {"domain": DOMAIN, "names": [""], "types": ["A", "AAAA"]}
HOSTS = [host_entry(DOMAIN, ["nas"], NAS), host_entry(DOMAIN, ["printer"], PRINTER)]


def edit(record_id: str, content: str, name: str, type_: str = "AAAA", **members) -> bytes:
    return wire_body(apikey=API_KEY, secretapikey=API_SECRET, content=content, name=name, type=type_,
                     ttl="600", **members)


class Hosts(Case):
    zones = ZONES

    def zone(self) -> dict:
        return {r["id"]: r["content"] for r in self.world.provider.zones[DOMAIN]}

    def test_the_machine_and_two_hosts_follow_the_prefix_with_one_retrieve(self):
        result = self.zonepoint(config(MACHINE, *HOSTS))
        self.assertEqual(result.status, 0, result.stderr)
        nas, printer = host_address(ADDRESS6, NAS), host_address(ADDRESS6, PRINTER)
        self.assertEqual((nas, printer), ("2a01:4f8:c17:b8f:1:2:3:4", "2a01:4f8:c17:b8f:5054:ff:fe12:3456"))
        self.assertEqual(self.calls(), [address_get(), address6_get(), retrieve_call(DOMAIN)] +
                         [edit_call(DOMAIN, i) for i in ("601", "602", "603", "604")])
        self.assertEqual([r.body for r in self.edits()], [
            edit("601", IP, "", "A", notes="the router's port forwards", prio="0"),
            edit("602", ADDRESS6, "", notes="this machine", prio="0"),
            edit("603", nas, "nas", notes="nas", prio="0"),
            edit("604", printer, "printer", notes=""),  # a null prio is left out
        ])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:5], [f"SERVER IP: {IP}", f"SERVER IPv6: {ADDRESS6}", f"checking {DOMAIN}",
                                     host_line(ADDRESS6, NAS), host_line(ADDRESS6, PRINTER)])
        self.assertEqual(lines[4], "HOST IPv6: 2a01:4f8:c17:b8f:5054:ff:fe12:3456 "
                                   "(hostid6 52:54:00:12:34:56 on 2a01:4f8:c17:b8f::/64)")
        self.assertEqual([line for line in lines if line.startswith("UPDATED ")],
                         [f"UPDATED {DOMAIN}", f"UPDATED {DOMAIN}", f"UPDATED nas.{DOMAIN}",
                          f"UPDATED printer.{DOMAIN}"])
        self.assertEqual(self.zone(), {"601": IP, "602": ADDRESS6, "603": nas, "604": printer, "605": OLD})

        # The same prefix again: up to date, said once, from one retrieve.
        self.world.requests.clear()
        result = self.zonepoint(config(MACHINE, *HOSTS))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.calls(), [address_get(), address6_get(), retrieve_call(DOMAIN)])
        self.assertTrue(result.stdout.endswith(f"{host_line(ADDRESS6, PRINTER)}\n{DOMAIN} is up to date\n"),
                        result.stdout)

        # The ISP hands out another prefix: all three AAAA records follow it.
        self.world.requests.clear()
        self.world.address6 = NEW_PREFIX + "\n"
        result = self.zonepoint(config(MACHINE, *HOSTS))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.calls(), [address_get(), address6_get(), retrieve_call(DOMAIN)] +
                         [edit_call(DOMAIN, i) for i in ("602", "603", "604")])
        moved = {"602": NEW_PREFIX, "603": host_address(NEW_PREFIX, NAS), "604": host_address(NEW_PREFIX, PRINTER)}
        self.assertEqual(moved["604"], "2a01:4f8:c17:b900:5054:ff:fe12:3456")
        self.assertEqual([r.json()["content"] for r in self.edits()], list(moved.values()))
        self.assertEqual(self.zone(), {"601": IP, **moved, "605": OLD})
        self.assertIn(f"checking {DOMAIN}\n{host_line(NEW_PREFIX, NAS)}\n{host_line(NEW_PREFIX, PRINTER)}\n",
                      result.stdout)

    def test_entries_of_a_domain_share_the_turn_of_the_first(self):
        # Hosts listed apart from the machine's entry, with another domain between them, and the
        # prefix lengths a LAN may have; the edits go entry by entry in the order listed.
        nas64, printer64 = host_entry(DOMAIN, ["nas"], NAS), host_entry(DOMAIN, ["printer"], "::5054:ff:fe12:3456")
        nas56 = host_entry(DOMAIN, ["nas"], "::ff:0:1:2:3", prefix6=56)
        printer60 = host_entry(DOMAIN, ["printer"], "52-54-00-12-34-56", prefix6=60)
        current = {"601": IP, "602": ADDRESS6}
        cases = [
            # the entries, the records current before the run, those edited in order, the hosts' addresses
            ([nas64, "other.example", MACHINE, printer64], {}, ["603", "601", "602", "604"],
             "2a01:4f8:c17:b8f:1:2:3:4", "2a01:4f8:c17:b8f:5054:ff:fe12:3456"),
            ([MACHINE, "other.example", nas56, printer60], {}, ["601", "602", "603", "604"],
             "2a01:4f8:c17:bff:0:1:2:3", "2a01:4f8:c17:b80:5054:ff:fe12:3456"),
            # the first entry up to date, the hosts' records not
            ([MACHINE, "other.example", *HOSTS], current, ["603", "604"],
             "2a01:4f8:c17:b8f:1:2:3:4", "2a01:4f8:c17:b8f:5054:ff:fe12:3456"),
        ]
        for domains, before, edited, nas, printer in cases:
            with self.subTest(edited):
                self.world.provider.zones = json.loads(json.dumps(ZONES))
                for r in self.world.provider.zones[DOMAIN]:
                    r["content"] = before.get(r["id"], r["content"])
                self.world.requests.clear()
                result = self.zonepoint(config(*domains))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.calls()[2:], [retrieve_call(DOMAIN)] + [edit_call(DOMAIN, i) for i in edited] +
                                 [retrieve_call("other.example"), edit_call("other.example", "701")])
                self.assertEqual(result.stdout.count(f"checking {DOMAIN}\n"), 1)
                hosts = [e for e in domains if isinstance(e, dict) and "hostid6" in e]
                self.assertEqual([host_address(ADDRESS6, e["hostid6"], e.get("prefix6", 64)) for e in hosts],
                                 [nas, printer])
                self.assertEqual(self.zone(), {"601": IP, "602": ADDRESS6, "603": nas, "604": printer, "605": OLD})

    def test_dry_run_shows_each_hosts_address_and_edit(self):
        result = self.zonepoint(config(*HOSTS), args=["--dry-run"])
        self.assertEqual(result.status, 0, result.stderr)
        nas, printer = host_address(ADDRESS6, NAS), host_address(ADDRESS6, PRINTER)
        self.assertEqual(result.stdout, (
            f"SERVER IPv6: {ADDRESS6}\nchecking {DOMAIN}\n{host_line(ADDRESS6, NAS)}\n{host_line(ADDRESS6, PRINTER)}\n"
            f"would update nas.{DOMAIN} (record 603, AAAA) from 2a01:4f8:c17:b8e:1:2:3:4 to {nas}; "
            "no edit sent (--dry-run)\n"
            f"would update printer.{DOMAIN} (record 604, AAAA) from 2a01:4f8:c17:b8e:5054:ff:fe12:3456 to "
            f"{printer}; no edit sent (--dry-run)\n"))
        self.assertEqual(self.calls(), [address6_get(), retrieve_call(DOMAIN)])

    def test_without_an_ipv6_address_the_hosts_are_held_back(self):
        self.world.refuse.add(ADDRESS6_HOST)
        result = self.zonepoint(config(MACHINE, *HOSTS))
        self.assertEqual(result.status, 1)
        self.assertEqual(self.calls()[1:], [retrieve_call(DOMAIN), edit_call(DOMAIN, "601")])
        self.assertNotIn("HOST IPv6", result.stdout)
        self.assertEqual(self.zone()["603"], ZONES[DOMAIN][2]["content"])

    def test_refused_before_any_request(self):
        at = '.env: element 1 of "domains" ("lan.example"): '
        cases = [
            ([MACHINE, host_entry(DOMAIN, ["nas"], NAS, types=["A"])],
             at + 'member "types" holds no "AAAA", the records "hostid6" is for; allowed: "AAAA", '
             'and "A" beside it for A records at this machine\'s IPv4 address'),
            ([MACHINE, host_entry(DOMAIN, ["nas"], "01:00:5e:00:00:fb")],
             at + 'member "hostid6" holds "01:00:5e:00:00:fb", a multicast MAC address; allowed: a LAN '
             'host\'s interface id, an IPv6 address that is zero in the prefix\'s bits, such as "::1:2:3:4", '
             'or its MAC address, such as "52:54:00:12:34:56" or "52-54-00-12-34-56"'),
            ([MACHINE, host_entry(DOMAIN, [""], NAS)],
             at + 'member "names" gives "", whose AAAA records element 0 keeps too; the entries of a domain '
             'that gives "hostid6" share one retrieve, and each keeps the records of names of its own'),
        ]
        for domains, report in cases:
            with self.subTest(report):
                self.world.requests.clear()
                result = self.zonepoint(config(*domains))
                self.assertEqual((result.status, result.report), (1, report + "\n"))
                self.assertEqual(self.calls(), [])
