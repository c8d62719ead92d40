"""The hosts of a LAN kept by "hostid6" entries: the entries, and the addresses and lines a run
should give them, worked out with Python's ipaddress (not the program's own code), for any
prefix the machine's address holds. Shared by the mock world's cases and the namespace tests."""

import ipaddress
import re

MAC = re.compile(r"[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(?:\1[0-9A-Fa-f]{2}){4}")


def interface_id(hostid6: str) -> int:
    """The interface id of a "hostid6" value: an IPv6 address, or a MAC address's modified
    EUI-64 id (universal/local bit flipped, ff:fe in the middle)."""
    if MAC.fullmatch(hostid6):
        octets = bytes.fromhex(re.sub("[:-]", "", hostid6))
        return int.from_bytes(bytes([octets[0] ^ 0x02]) + octets[1:3] + b"\xff\xfe" + octets[3:], "big")
    return int(ipaddress.IPv6Address(hostid6))


def host_address(machine: str, hostid6: str, prefix6: int = 64) -> str:
    """The address of the host beside `machine` (this machine's IPv6 address)."""
    network = ipaddress.IPv6Network((machine, prefix6), strict=False)
    return str(network.network_address + interface_id(hostid6))


def shown_id(hostid6: str) -> str:
    """The id as the program's line shows it: a MAC address in lower case with ":", else RFC 5952."""
    return hostid6.lower().replace("-", ":") if MAC.fullmatch(hostid6) else str(ipaddress.IPv6Address(hostid6))


def host_line(machine: str, hostid6: str, prefix6: int = 64) -> str:
    """The line a run prints for a host entry once its domain's turn comes."""
    network = ipaddress.IPv6Network((machine, prefix6), strict=False)
    return (f"HOST IPv6: {host_address(machine, hostid6, prefix6)} (hostid6 {shown_id(hostid6)} "
            f"on {network})")


def host_entry(domain: str, names: list, hostid6: str, **members) -> dict:
    """A domain entry that keeps the AAAA records of `names` at a LAN host's address."""
    return {"domain": domain, "names": names, "hostid6": hostid6, **members}


__all__ = ["interface_id", "host_address", "host_entry", "host_line", "shown_id"]
