"""How much slower the program runs under this suite's wrapper than on its own.

Every time limit of the suite is a guard against a hang, never a measure of speed: it is written
for a native run and stretched by the wrapper's factor (ZONEPOINT_WRAPPER: valgrind, qemu-user) and
by ZONEPOINT_SLOWDOWN, which sanitizer builds set. A few cases exist only to prove what the program
does with tens of megabytes of input; valgrind would take minutes over each, so they are left to
the native, sanitizer and qemu runs (`size_bound`).
"""

import os


# Set for the suite's own run, and handed to each run of the program whatever else its environment
# holds: the sanitizers' options, and where a coverage build writes its counts (tests/faults.py
# reads them to learn which cases reach which lines).
KEPT = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "GCOV_PREFIX", "GCOV_PREFIX_STRIP")


def kept_environment() -> dict:
    return {name: os.environ[name] for name in KEPT if name in os.environ}


def wrapper() -> list:
    """The command that the binary runs under, or an empty list."""
    return os.environ.get("ZONEPOINT_WRAPPER", "").split()


def _wrapper_name() -> str:
    command = wrapper()
    return os.path.basename(command[0]) if command else ""


UNDER_VALGRIND = _wrapper_name().startswith("valgrind")

# Measured on a 2-core machine: valgrind's memcheck runs the program 15 to 40 times slower than
# natively, qemu-user 3 to 8 times.
WRAPPER_FACTOR = 20 if UNDER_VALGRIND else 10 if _wrapper_name().startswith("qemu-") else 1
FACTOR = WRAPPER_FACTOR * float(os.environ.get("ZONEPOINT_SLOWDOWN", "1"))


def seconds(native: float) -> float:
    """A time limit of `native` seconds for an unwrapped run, stretched for this one."""
    return native * FACTOR


# Why a case that feeds the program tens of megabytes is skipped under valgrind.
SIZE_BOUND = "proves a size bound: valgrind would take minutes over it (run natively, under ASan, under qemu)"


def address_space_limit_applies(binary: str) -> bool:
    """Whether an address-space limit (prlimit --as) bounds what the program itself maps: not
    under a wrapper (valgrind and qemu map their own memory in the same process), nor for an
    AddressSanitizer build, which reserves terabytes of address space for its shadow at start."""
    if wrapper():
        return False
    with open(binary, "rb") as f:
        return b"__asan_init" not in f.read()
