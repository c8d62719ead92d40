"""Domain entries as objects: only the records asked for, AAAA beside A, edits that keep the rest."""

import json

from harness import (API_KEY, API_SECRET, IP, Case, address6_get, address_get, config, edit_body,
                     edit_call, record, retrieve_call, wire_body)
from mockworld import ADDRESS6, ADDRESS6_HOST, ADDRESS_HOST, PROVIDER_HOST, Answer, json_answer

IP6 = ADDRESS6
OLD = "198.51.100.1"
OLD6 = "2a01:4f8:c17:b8f::99"
VPS = "198.51.100.80"
VPS6 = "2a01:4f8:aaaa::80"
EDIT_URL = "https://api.porkbun.com/api/json/v3/dns/edit/"

ZONES = {
    "example.com": [
        record("101", "example.com", OLD, ttl="3600", notes="apex"),
        record("102", "home.example.com", OLD, ttl="900", prio=None, notes='router "fritz" <&> \u00fc'),
        record("103", "vps.example.com", VPS, notes="the VPS: not at home"),
        record("104", "example.com", OLD6, "AAAA", ttl="1200"),
        record("105", "home.example.com", OLD6, "AAAA", notes="v6 home"),
        record("106", "vps.example.com", VPS6, "AAAA"),
        record("107", "*.example.com", OLD),
        record("108", "a.b.example.com", OLD),
        record("109", "alias.example.com", "example.com", "CNAME"),
        record("110", "example.com", "mail.example.com", "MX", prio="10"),
        record("111", "multi.example.com", "mx.example.com", "MX", prio="5"),
        record("112", "multi.example.com", "v=spf1 -all", "TXT"),
        record("113", "multi.example.com", "another", "TXT"),
    ],
    "first.net": [record("201", "first.net", OLD)],
    "v6.org": [record("301", "v6.org", OLD6, "AAAA"), record("302", "v6.org", IP)],
    "bare.org": [record("401", "bare.org", "hello", "TXT")],
    "case.org": [record("501", "WWW.Case.ORG", OLD), record("502", "Www.case.org", OLD6, "AAAA")],
}
BY_ID = {r["id"]: r for records in ZONES.values() for r in records}


def entry(domain: str = "example.com", **members) -> dict:
    """A domain entry given as an object."""
    return {"domain": domain, **members}


def object_body(record_id: str, ttl: str = "600") -> bytes:
    """The edit body of an object entry for the record `record_id` of ZONES: the address of its
    type, and its own prio and notes when they are strings."""
    r = BY_ID[record_id]
    domain = next(d for d, records in ZONES.items() if r in records)
    members = {"apikey": API_KEY, "secretapikey": API_SECRET, "type": r["type"], "ttl": ttl,
               "content": IP6 if r["type"] == "AAAA" else IP,
               "name": "" if r["name"] == domain else r["name"][: -len(domain) - 1]}
    for name in ("prio", "notes"):
        if isinstance(r.get(name), str):
            members[name] = r[name]
    return wire_body(**members)


def lookups(*entries) -> list:
    """The address lookups a run of these entries makes, in order."""
    types = set()
    for e in entries:
        types.update(e.get("types", ["A"]) if isinstance(e, dict) else ["A"])
    return ([address_get()] if "A" in types else []) + ([address6_get()] if "AAAA" in types else [])


def server_lines(*entries) -> str:
    text = ""
    for call in lookups(*entries):
        text += f"SERVER IP: {IP}\n" if call == address_get() else f"SERVER IPv6: {IP6}\n"
    return text


class Zones(Case):
    zones = ZONES

    def fresh(self):
        """The world as a test began, for the next case of a table."""
        self.world.provider.zones = json.loads(json.dumps(self.zones))
        for seen in (self.world.requests, self.world.script, self.world.refuse, self.world.tunnels,
                     self.world.handshakes):
            seen.clear()
        self.world.address6 = IP6 + "\n"

    def assert_untouched(self, *edited):
        """Every record of the zones but those of `edited` is as it was."""
        for domain, records in ZONES.items():
            for r, now in zip(records, self.world.provider.zones[domain]):
                if r["id"] not in edited:
                    self.assertEqual(now, r, f"record {r['id']} was changed")

    def updated(self, result) -> list:
        return [line[len("UPDATED "):] for line in result.stdout.splitlines() if line.startswith("UPDATED ")]


class Names(Zones):
    def test_only_the_records_of_the_listed_names_and_types_are_edited(self):
        cases = [
            # entry members, the records edited (in this order)
            ({"names": ["", "home"]}, ["101", "102"]),
            ({"names": ["*", "a.b"]}, ["107", "108"]),
            ({"names": ["HOME", "A.B"]}, ["102", "108"]),  # ASCII case is ignored, on either side
            ({"domain": "case.org", "names": ["www"], "types": ["A", "AAAA"]}, ["501", "502"]),
            ({"names": ["home"], "types": ["A", "AAAA"]}, ["102", "105"]),
            ({"names": ["", "home"], "types": ["AAAA"]}, ["104", "105"]),
            ({"names": ["home"], "types": ["AAAA", "A"]}, ["102", "105"]),  # answer order, not types order
            ({"names": ["vps"], "types": ["A", "AAAA"]}, ["103", "106"]),
            # without names: every record of the wanted types, as a string entry does
            ({}, ["101", "102", "103", "107", "108"]),
            ({"types": ["A", "AAAA"]}, ["101", "102", "103", "104", "105", "106", "107", "108"]),
            ({"types": ["AAAA"]}, ["104", "105", "106"]),
        ]
        for members, edited in cases:
            with self.subTest(members):
                self.fresh()
                e = entry(**members)
                result = self.zonepoint(config(e))
                self.assertEqual(result.status, 0, result.stderr)
                domain = e["domain"]
                self.assertEqual(self.calls(), lookups(e) + [retrieve_call(domain)] +
                                 [edit_call(domain, i) for i in edited])
                self.assertEqual(self.updated(result), [BY_ID[i]["name"] for i in edited])
                self.assertTrue(result.stdout.startswith(server_lines(e) + f"checking {domain}\n"), result.stdout)
                self.assertEqual([r.body for r in self.edits()], [object_body(i) for i in edited])
                self.assert_untouched(*edited)

    def test_a_zone_with_a_vps_record_keeps_it(self):
        e = entry(names=["", "home"], types=["A", "AAAA"])
        result = self.zonepoint(config(e, entry("first.net", names=[""])))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.updated(result), ["example.com", "home.example.com", "example.com",
                                                "home.example.com", "first.net"])
        self.assertNotIn("vps", result.stdout)
        zone = self.world.provider.zones["example.com"]
        self.assertEqual([r["content"] for r in zone if r["name"] == "vps.example.com"], [VPS, VPS6])
        self.assert_untouched("101", "102", "104", "105", "201")

    def test_listed_names_that_hold_the_address_are_up_to_date(self):
        cases = [
            (entry("v6.org", names=[""], types=["A", "AAAA"]), ["301"]),
            (entry("v6.org", names=[""]), []),
            (entry("v6.org", types=["AAAA"]), ["301"]),
        ]
        for e, edited in cases:
            with self.subTest(e):
                self.fresh()
                result = self.zonepoint(config(e))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout.endswith("\nv6.org is up to date\n"), not edited, result.stdout)
                self.assertEqual([r.path.rsplit("/", 1)[1] for r in self.edits()], edited)

    def test_a_listed_name_without_a_record_of_a_wanted_type_stops_before_the_domains_edits(self):
        hint = ': create it at Porkbun or take "{0}" out of "types"'
        cases = [
            # entry, the name and type reported, what the name holds instead
            (entry(names=["nohost"]), "nohost.example.com", "A", ""),
            (entry(names=["alias"]), "alias.example.com", "A", " (it holds CNAME)"),
            (entry(names=["home", "multi"]), "multi.example.com", "A", " (it holds MX, TXT)"),
            (entry(names=["nohost", "alias"]), "nohost.example.com", "A", ""),  # names in order
            (entry(names=["home", "a.b"], types=["A", "AAAA"]), "a.b.example.com", "AAAA", ""),
            (entry(names=["*"], types=["AAAA"]), "*.example.com", "AAAA", " (it holds A)"),
            (entry(names=["", "nohost"], types=["A", "AAAA"]), "nohost.example.com", "A", ""),
            (entry("bare.org", names=[""], types=["AAAA"]), "bare.org", "AAAA", " (it holds TXT)"),
        ]
        for e, name, type_, holds in cases:
            with self.subTest(e):
                self.fresh()
                result = self.zonepoint(config("first.net", e, "v6.org"))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.report, f"{name} has no {type_} record{holds}" + hint.format(type_) + "\n")
                self.assertTrue(result.stdout.endswith("UPDATED first.net\nchecking " + e["domain"] + "\n"),
                                result.stdout)
                self.assertEqual(self.calls(), lookups("first.net", e) + [
                    retrieve_call("first.net"), edit_call("first.net", "201"), retrieve_call(e["domain"])])


class Edits(Zones):
    def test_ttl_of_the_edit(self):
        cases = [
            # ttl member (None: left out), the ttl sent for records 101, 102, 105
            (None, ["600", "600", "600"]),
            (3600, ["3600", "3600", "3600"]),
            (600, ["600", "600", "600"]),
            (2147483647, ["2147483647"] * 3),
            ("keep", ["3600", "900", "600"]),
        ]
        for ttl, sent in cases:
            with self.subTest(ttl):
                self.fresh()
                e = entry(names=["", "home"], types=["A", "AAAA"], **({} if ttl is None else {"ttl": ttl}))
                result = self.zonepoint(config(e))
                self.assertEqual(result.status, 0, result.stderr)
                edits = {r.path.rsplit("/", 1)[1]: r for r in self.edits()}
                self.assertEqual([edits[i].json()["ttl"] for i in ("101", "102", "105")], sent)
                self.assertEqual(edits["101"].body, object_body("101", sent[0]))
                zone = {r["id"]: r for r in self.world.provider.zones["example.com"]}
                self.assertEqual([zone[i]["ttl"] for i in ("101", "102", "105")], sent)

    def test_prio_and_notes_are_sent_back_as_the_record_gave_them(self):
        result = self.zonepoint(config(entry(names=["", "home"], types=["A", "AAAA"])))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([r.body for r in self.edits()], [object_body(i) for i in ("101", "102", "104", "105")])
        self.assertNotIn("prio", self.edits()[1].json())  # a null prio is left out
        zone = {r["id"]: r for r in self.world.provider.zones["example.com"]}
        for record_id in ("101", "102", "104", "105"):
            self.assertEqual(zone[record_id]["notes"], BY_ID[record_id]["notes"])
        masked = ('{"apikey":"********","content":"%s","name":"home","notes":"v6 home","prio":"0",'
                  '"secretapikey":"********","ttl":"600","type":"AAAA"}' % IP6)
        self.assertIn(f"{EDIT_URL}example.com/105\n{masked}\n", result.stdout)

    def test_a_selected_record_without_what_the_edit_sends_back_stops_the_run(self):
        where = "retrieve answer for example.com: record 1: "
        good = record("1", "example.com", IP)
        stale = record("2", "home.example.com", OLD)
        cases = [
            # the second record, the entry's ttl, the report
            (dict(stale, prio=10), None, where + 'member "prio" is number, not a string'),
            (dict(stale, notes=["x"]), None, where + 'member "notes" is array, not a string'),
            ({k: v for k, v in stale.items() if k != "ttl"}, "keep", where + 'member "ttl" is missing'),
            (dict(stale, ttl=600), "keep", where + 'member "ttl" is number, not a string'),
        ]
        for second, ttl, report in cases:
            with self.subTest(report):
                self.fresh()
                self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/example.com",
                              json_answer({"status": "SUCCESS", "records": [good, second]}))
                e = entry(names=["", "home"]) if ttl is None else entry(names=["", "home"], ttl=ttl)
                result = self.zonepoint(config(e))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.report, report + "\n")
                self.assertEqual(self.edits(), [])
        # Records that are not selected are not looked at beyond their type.
        self.world.script.clear()
        self.world.on(PROVIDER_HOST, "/api/json/v3/dns/retrieve/example.com", json_answer(
            {"status": "SUCCESS", "records": [good, dict(record("2", "vps.example.com", OLD), prio=1, ttl=None)]}))
        result = self.zonepoint(config(entry(names=[""], ttl="keep")))
        self.assertEqual(result.status, 0, result.stderr)

    def test_string_entries_send_what_they_sent_before(self):
        self.world.refuse.add(ADDRESS6_HOST)  # never asked
        result = self.zonepoint(config("example.com", "first.net", "v6.org"))
        self.assertEqual(result.status, 0, result.stderr)
        stale = ["101", "102", "103", "107", "108"]
        self.assertEqual(self.calls(), [address_get(), retrieve_call("example.com")] +
                         [edit_call("example.com", i) for i in stale] +
                         [retrieve_call("first.net"), edit_call("first.net", "201"), retrieve_call("v6.org")])
        subs = ["", "home", "vps", "*", "a.b"]
        self.assertEqual([r.body for r in self.edits()], [edit_body(IP, s) for s in subs] + [edit_body(IP, "")])
        self.assertEqual(result.stdout.splitlines()[:2], [f"SERVER IP: {IP}", "checking example.com"])
        self.assertNotIn("IPv6", result.stdout)
        self.assertTrue(result.stdout.endswith("checking v6.org\nv6.org is up to date\n"), result.stdout)
        self.assertEqual(set(self.world.tunnels), {ADDRESS_HOST, PROVIDER_HOST})
        zone = {r["id"]: r for r in self.world.provider.zones["example.com"]}
        self.assertEqual(zone["101"]["ttl"], "600")  # a string entry resets the TTL, as it always did
        self.assert_untouched(*stale, "201")

    def test_without_aaaa_a_failed_address_lookup_ends_the_run_at_once(self):
        # Nothing is held back for later: the entries after it, even a bad one, are not reached.
        for domains in (["first.net", 5], [entry("first.net"), 5], [entry("first.net", types=["A"]), "v6.org", None]):
            with self.subTest(domains):
                self.fresh()
                self.world.on(ADDRESS_HOST, "/", Answer(503, b"busy"))
                result = self.zonepoint(config(*domains))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: busy\n")
                self.assertEqual(self.calls(), [address_get()])

    def test_an_object_entry_wanting_only_a_never_looks_up_ipv6(self):
        self.world.refuse.add(ADDRESS6_HOST)
        for domains in (["first.net", entry("v6.org")], [entry("v6.org", names=[""], types=["A"])]):
            with self.subTest(domains):
                self.world.requests.clear()
                result = self.zonepoint(config(*domains))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNotIn(address6_get(), self.calls())
        self.assertNotIn(ADDRESS6_HOST, self.world.tunnels)

    def test_non_string_elements_keep_their_report(self):
        result = self.zonepoint(config(entry("v6.org", types=["AAAA"]), 7, "first.net"))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report, '.env: element 1 of "domains" is number, not a string\n')
        self.assertEqual(self.calls(), [address_get(), address6_get(), retrieve_call("v6.org"),
                                        edit_call("v6.org", "301")])

    def test_dry_run_shows_the_aaaa_edits(self):
        result = self.zonepoint(config(entry(names=["home"], types=["A", "AAAA"])), args=["--dry-run"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, f"SERVER IP: {IP}\nSERVER IPv6: {IP6}\nchecking example.com\n"
                         f"would update home.example.com (record 102) from {OLD} to {IP}; no edit sent (--dry-run)\n"
                         f"would update home.example.com (record 105, AAAA) from {OLD6} to {IP6}; "
                         "no edit sent (--dry-run)\n")
        self.assertEqual(self.edits(), [])
        self.assert_untouched()


class Addresses(Zones):
    def test_refused_ipv6_answers(self):
        cases = [
            # answer, its form in the report, the block that refuses it
            ("2001::1", "2001::1", "2001::/32, Teredo"),
            ("2001:0:ffff:ffff::1", "2001:0:ffff:ffff::1", "2001::/32, Teredo"),
            ("2001:2::1", "2001:2::1", "2001:2::/48, benchmarking"),
            ("2001:2:0:ffff::1", "2001:2:0:ffff::1", "2001:2::/48, benchmarking"),
            ("2001:2:1::1", "2001:2:1::1", "2001::/23, IETF protocol assignments"),  # past the /48
            ("2001:1::4", "2001:1::4", "2001::/23, IETF protocol assignments"),  # past Teredo's /32
            ("2001:10::1", "2001:10::1", "2001:10::/28, ORCHID"),
            ("2001:1f:ffff::1", "2001:1f:ffff::1", "2001:10::/28, ORCHID"),
            ("2001:db8::1", "2001:db8::1", "2001:db8::/32, documentation"),
            ("2001:DB8:FFFF::1", "2001:db8:ffff::1", "2001:db8::/32, documentation"),
            ("3fff::1", "3fff::1", "3fff::/20, documentation"),
            ("3fff:fff:ffff::1", "3fff:fff:ffff::1", "3fff::/20, documentation"),
            ("2002::1", "2002::1", "2002::/16, 6to4"),
            ("2002:cb00:7107::1", "2002:cb00:7107::1", "2002::/16, 6to4"),
            ("4000::1", "4000::1", "outside 2000::/3, global unicast"),
            ("1fff:ffff::1", "1fff:ffff::1", "outside 2000::/3, global unicast"),
            ("::1", "::1", "::1/128, loopback"),
            ("::", "::", "::/128, unspecified"),
            ("::ffff:203.0.113.7", "::ffff:203.0.113.7", "::ffff:0:0/96, IPv4-mapped"),
            ("fe80::1", "fe80::1", "fe80::/10, link-local"),
            ("fd00::1", "fd00::1", "fc00::/7, unique local"),
            ("ff02::1", "ff02::1", "ff00::/8, multicast"),
        ]
        for answer, shown, block in cases:
            with self.subTest(answer):
                self.fresh()
                self.world.address6 = answer + "\n"
                result = self.zonepoint(config(entry("v6.org", types=["AAAA"])))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertEqual(result.report, f"the IPv6 address service answered {shown}, "
                                 f"which is not a public address ({block})\n")
                self.assertEqual(self.calls(), [address6_get()])

    def test_answers_that_are_not_an_ipv6_address(self):
        for answer in ("nope", IP, "2001:db8::1::2", "2a01:4f8::g", "2a01:4f8::1 2a01:4f8::2", "[2a01:4f8::1]",
                       "2a01:4f8::1%eth0", ""):
            with self.subTest(answer):
                self.fresh()
                self.world.address6 = answer
                result = self.zonepoint(config(entry("v6.org", types=["AAAA"])))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertTrue(result.report.startswith("the IPv6 address service answered "), result.report)
                self.assertTrue(result.report.endswith(f" ({len(answer)} bytes), which is not an IPv6 address\n"),
                                result.report)
                if answer == "nope":
                    self.assertEqual(result.report, 'the IPv6 address service answered "nope" (4 bytes), '
                                     'which is not an IPv6 address\n')

    def test_public_answers_next_to_refused_blocks_are_taken(self):
        # the registry's reachable assignments inside 2001::/23 among them
        reachable = ["2001:1::1", "2001:1::3", "2001:3::1", "2001:3:ffff::1", "2001:4:112::1", "2001:20::1",
                     "2001:2f:ffff::1", "2001:30::1"]
        for answer, shown in [("2001:db9::1", "2001:db9::1"), ("2003::1", "2003::1"),
                              ("3fff:1000::1", "3fff:1000::1"), *((a, a) for a in reachable),
                              ("3FFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                              (" 2A01:04F8:0C17:0B8F:0000:0000:0000:0002\r\n", IP6)]:
            with self.subTest(answer):
                self.fresh()
                self.world.address6 = answer
                result = self.zonepoint(config(entry("v6.org", types=["AAAA"])))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines()[0], f"SERVER IPv6: {shown}")
                self.assertEqual(self.edits()[0].json()["content"], shown)

    def test_records_are_compared_as_addresses(self):
        forms = {
            # content, whether it is the machine's address
            "2A01:4F8:C17:B8F::2": True,
            "2a01:04f8:0c17:0b8f:0000:0000:0000:0002": True,
            "2a01:4f8:c17:b8f:0:0:0:2": True,
            "2A01:04F8:C17:B8F:0::2": True,
            "2a01:4f8:c17:b8f::3": False,
            "not an address": False,
            "": False,
            IP: False,
            "::ffff:203.0.113.7": False,
        }
        zones = self.world.provider.zones
        zones["zone.org"] = [record(str(i), f"h{i}.zone.org", content, "AAAA") for i, content in enumerate(forms)]
        zones["same.org"] = [record(str(i), f"h{i}.same.org", content, "AAAA")
                             for i, (content, equal) in enumerate(forms.items()) if equal]
        result = self.zonepoint(config(entry("same.org", types=["AAAA"]), entry("zone.org", types=["AAAA"])))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("checking same.org\nsame.org is up to date\n", result.stdout)
        stale = [str(i) for i, equal in enumerate(forms.values()) if not equal]
        self.assertEqual([r.path for r in self.edits()], [f"/api/json/v3/dns/edit/zone.org/{i}" for i in stale])
        self.assertEqual({r.json()["content"] for r in self.edits()}, {IP6})


class OneFamilyFails(Zones):
    def test_the_other_family_is_still_brought_up_to_date(self):
        both = entry(names=["", "home"], types=["A", "AAAA"])
        a_only = "first.net"
        v6_only = entry("v6.org", types=["AAAA"])
        refused6 = "the IPv6 address service answered 2001:db8::1, which is not a public address " \
                   "(2001:db8::/32, documentation)\n"
        cases = [
            # the failure, the report, whether IPv4 is the family that works, the records edited
            ("IPv6 unreachable", lambda w: w.refuse.add(ADDRESS6_HOST),
             'Get "https://api6.ipify.org": CONNECT tunnel failed, response 502\n', True, ["101", "102", "201"]),
            ("IPv6 service status", lambda w: w.on(ADDRESS6_HOST, "/", Answer(503, b"busy")),
             "Response failed with status code: 503 and\nbody: busy\n", True, ["101", "102", "201"]),
            ("IPv6 answer refused", lambda w: setattr(w, "address6", "2001:db8::1"), refused6, True,
             ["101", "102", "201"]),
            ("IPv4 unreachable", lambda w: w.refuse.add(ADDRESS_HOST),
             'Get "https://api.ipify.org": CONNECT tunnel failed, response 502\n', False, ["104", "105", "301"]),
            ("IPv4 service status", lambda w: w.on(ADDRESS_HOST, "/", Answer(503, b"busy")),
             "Response failed with status code: 503 and\nbody: busy\n", False, ["104", "105", "301"]),
        ]
        for name, fault, report, v4_works, edited in cases:
            with self.subTest(name):
                self.fresh()
                fault(self.world)
                result = self.zonepoint(config(both, a_only, v6_only))
                self.assertEqual(result.status, 1)
                self.assertEqual(result.report, report)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], f"SERVER IP: {IP}" if v4_works else f"SERVER IPv6: {IP6}")
                self.assertNotIn("SERVER IPv6:" if v4_works else "SERVER IP:", result.stdout)
                worked = [both, a_only] if v4_works else [both, v6_only]
                domains = [e if isinstance(e, str) else e["domain"] for e in worked]
                self.assertEqual([line for line in lines if line.startswith("checking ")],
                                 ["checking " + d for d in domains])
                self.assertEqual([r.path.rsplit("/", 1)[1] for r in self.edits()], edited)
                self.assertEqual([c for c in self.calls() if "/retrieve/" in c[2]], [retrieve_call(d) for d in domains])
                self.assert_untouched(*edited)

    def test_with_one_family_failed_only_the_others_names_are_checked(self):
        self.world.refuse.add(ADDRESS6_HOST)
        result = self.zonepoint(config(entry(names=["a.b"], types=["A", "AAAA"])))  # a.b has no AAAA
        self.assertEqual(result.status, 1)
        self.assertEqual(result.report, 'Get "https://api6.ipify.org": CONNECT tunnel failed, response 502\n')
        self.assertEqual(self.updated(result), ["a.b.example.com"])

    def test_both_failing_gives_the_ipv4_report(self):
        self.world.on(ADDRESS_HOST, "/", Answer(503, b"v4 busy"))
        self.world.on(ADDRESS6_HOST, "/", Answer(503, b"v6 busy"))
        result = self.zonepoint(config(entry(types=["A", "AAAA"])))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertEqual(result.report, "Response failed with status code: 503 and\nbody: v4 busy\n")
        self.assertEqual([c for c in self.calls() if c[1] == PROVIDER_HOST], [])


class EnvTypos(Zones):
    def test_object_entries_are_checked_before_any_request(self):
        names = '; allowed: an array of names below the domain: "" for the apex, "*" for the wildcard, "home", "a.b"'
        types = '; allowed: a non-empty array of "A" and "AAAA"'
        ttl = '; allowed: a whole number of seconds from 600 (Porkbun\'s minimum) to 2147483647, or "keep"'
        domain = '; allowed: a string, the domain as Porkbun lists it, such as "example.com"'
        at = 'element 1 of "domains" ("example.com"): '
        cases = [
            ({"domain": "example.com", "nmes": ["home"]},
             at + 'unknown member "nmes"; allowed: "domain", "names", "types", "ttl"'),
            ({"domain": "example.com", "TTL": 600, "names": 5},  # unknown members come first
             at + 'unknown member "TTL"; allowed: "domain", "names", "types", "ttl"'),
            ({"names": ["home"]}, 'element 1 of "domains": member "domain" is missing' + domain),
            ({"domain": 5}, 'element 1 of "domains": member "domain" is number, not a string' + domain),
            (entry(names="home"), at + 'member "names" is string, not an array' + names),
            (entry(names=["", 7]), at + 'member "names": element 1 is number, not a string' + names),
            (entry(names=[]), at + 'member "names" is empty' + names),
            (entry(names=["home", "x", "home"]), at + 'member "names" gives "home" twice' + names),
            (entry(names=["a..b"]), at + 'member "names" holds "a..b", which has an empty label' + names),
            (entry(names=[".a"]), at + 'member "names" holds ".a", which has an empty label' + names),
            (entry(names=["a."]), at + 'member "names" holds "a.", which has an empty label' + names),
            (entry(types="A"), at + 'member "types" is string, not an array' + types),
            (entry(types=[]), at + 'member "types" is empty' + types),
            (entry(types=[6]), at + 'member "types": element 0 is number, not a string' + types),
            (entry(types=["CNAME"]), at + 'member "types" holds "CNAME", which is not a type kept here' + types),
            (entry(types=["aaaa"]), at + 'member "types" holds "aaaa", which is not a type kept here' + types),
            (entry(types=["A", "A"]), at + 'member "types" gives "A" twice' + types),
            (entry(ttl=[3600]), at + 'member "ttl" is array, not a number or "keep"' + ttl),
            (entry(ttl="3600"), at + 'member "ttl" is "3600", not "keep"' + ttl),
            (entry(ttl=300), at + 'member "ttl" is 300' + ttl),
            (entry(ttl=599), at + 'member "ttl" is 599' + ttl),
            (entry(ttl=600.5), at + 'member "ttl" is 600.5' + ttl),
            (entry(ttl=2147483648), at + 'member "ttl" is 2147483648' + ttl),
        ]
        for typo, report in cases:
            with self.subTest(report):
                self.fresh()
                result = self.zonepoint(config("first.net", typo, entry("v6.org", types=["AAAA"])))
                self.assertEqual((result.status, result.stdout), (1, ""))
                self.assertEqual(result.report, ".env: " + report + "\n")
                self.assertEqual(self.world.requests, [])
                self.assertEqual(dict(self.world.tunnels), {})

    def test_a_name_given_twice_in_another_case(self):
        result = self.zonepoint(config(entry(names=["home", "HOME"])))
        self.assertEqual((result.status, result.stdout), (1, ""))
        self.assertRegex(result.report, r'^\.env: element 0 of "domains" \("example\.com"\): member "names" gives '
                         r'"(home|HOME)" twice; ')
        self.assertEqual(self.world.requests, [])
