"""The Debian releases and architectures packages are built for, read from releases.json, the one
table that the shell entry points and the Python checks both read."""

import json
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "releases.json")

with open(TABLE) as _f:
    _DATA = json.load(_f)

RELEASES = tuple(_DATA["releases"])
ARCHITECTURES = tuple(_DATA["architectures"])
# What each release calls the libraries the program links, and its version number.
NUMBER = {name: r["number"] for name, r in _DATA["releases"].items()}
CURL = {name: r["curl"] for name, r in _DATA["releases"].items()}
SSL = {name: r["ssl"] for name, r in _DATA["releases"].items()}
TRIPLET = {name: a["triplet"] for name, a in _DATA["architectures"].items()}
# The user-mode emulator of each foreign architecture.
QEMU = {name: a["qemu"] for name, a in _DATA["architectures"].items() if a["qemu"]}


def main(argv: list) -> int:
    tables = {"number": NUMBER, "triplet": TRIPLET}
    if len(argv) == 2 and argv[1] in tables.get(argv[0], {}):
        print(tables[argv[0]][argv[1]])
        return 0
    print("usage: python3 -m buildlib.releases number RELEASE | triplet ARCH", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
