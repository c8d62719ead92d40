#!/usr/bin/env python3
"""Shows that every check of the package scripts can fail: runs the faults of faults.jsonl beside
this file through the project's fault runner (tests/faults.py, whose header describes the format).

  tests/package/faults.py [--workers N] [ID ...]      (from the project's root, as root)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.argv[1:1] = ["--list", "package"]

import faults  # noqa: E402 - found through the path set just above

if __name__ == "__main__":
    raise SystemExit(faults.main())
