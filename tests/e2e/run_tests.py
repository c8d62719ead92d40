#!/usr/bin/env python3
"""End-to-end tests of the zonepoint binary against the local mock world.

  run_tests.py --binary PATH [--slow] [unittest names...]

Cases that wait for the program's time bounds are marked slow and run only with --slow (or
ZONEPOINT_SLOW=1).

The suite runs in a network namespace of its own that has only a loopback interface, so that the
cases where the program connects directly (NO_PROXY=*) cannot reach anything beyond this machine:
"direct" means "refused" everywhere.
"""

import argparse
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


ISOLATED = "ZONEPOINT_E2E_ISOLATED"


# The ways to a private network namespace, tried in turn: as root "unshare -n"; then, as any user
# and as a root without CAP_NET_ADMIN (systemd-nspawn's default), a user namespace of its own.
WAYS = [["unshare", "-n"], ["unshare", "-rn"]]


def isolate() -> None:
    """Re-runs this script in a new network namespace, or, inside it, brings up loopback and
    makes sure that nothing else is there."""
    tried = os.environ.get(ISOLATED)
    if tried is not None and loopback_up():
        interfaces = [name for _, name in socket.if_nameindex()]
        if interfaces != ["lo"]:
            sys.exit(f"the test namespace has other interfaces than loopback: {interfaces}")
        return
    first = int(tried) + 1 if tried is not None else 0 if os.geteuid() == 0 else 1
    if shutil.which("unshare") is None:
        sys.exit("cannot make a network namespace for the tests: util-linux's unshare is needed")
    for way in range(first, len(WAYS)):
        # A way that cannot even make the namespace (no CAP_SYS_ADMIN) is passed over at once.
        if subprocess.run(WAYS[way] + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
            continue
        os.environ[ISOLATED] = str(way)
        os.execvp(WAYS[way][0], WAYS[way] + [sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    sys.exit("cannot bring up loopback in a private network namespace: the tests need root with "
             "CAP_NET_ADMIN (unshare -n) or user namespaces (unshare -rn), and neither works here")


def loopback_up() -> bool:
    """Brings up loopback; False when this namespace does not allow it."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            request = struct.pack("16sH14x", b"lo", 0)
            flags = struct.unpack("16sH14x", fcntl.ioctl(sock, siocgifflags, request))[1]
            fcntl.ioctl(sock, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    except PermissionError:
        return False
    return True


def main() -> int:
    isolate()
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--slow", action="store_true", help="also run the cases that wait for time bounds")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    os.environ["ZONEPOINT_BINARY"] = os.path.abspath(args.binary)
    if args.slow:
        os.environ["ZONEPOINT_SLOW"] = "1"
    loader = unittest.TestLoader()
    if args.names:
        suite = loader.loadTestsFromNames(args.names)
    else:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
