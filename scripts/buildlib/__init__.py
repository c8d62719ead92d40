"""What the package scripts and their checks share, in Python."""

import sys

from buildlib import host as _host

# A command that a minimal Debian lacks ends a script with one line naming its package, never a traceback.
sys.excepthook = _host.report_missing_tool
