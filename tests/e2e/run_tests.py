#!/usr/bin/env python3
"""End-to-end tests of the zonepoint binary against the local mock world.

  run_tests.py --binary PATH [--slow] [unittest names...]

Cases that wait for the program's time bounds are marked slow and run only with --slow (or
ZONEPOINT_SLOW=1).
"""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main() -> int:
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
