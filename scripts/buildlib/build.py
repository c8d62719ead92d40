"""The program's own builds: the Debian packages they need, and configuring and building one preset."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Debian packages the build, the tests and the mock world need.
PACKAGES = ("g++", "cmake", "make", "pkg-config", "python3", "openssl", "ca-certificates",
            "libcurl4-openssl-dev", "libssl-dev", "nlohmann-json3-dev", "libgtest-dev", "googletest", "python3-h2",
            "groff-base", "libnl-route-3-dev", "radvd", "libminiupnpc-dev", "miniupnpd")


def build_preset(preset: str) -> int:
    """Configures (once) and builds PRESET; make's progress goes to stdout."""
    if not os.path.isfile(os.path.join(ROOT, "build", preset, "CMakeCache.txt")):
        print(f"configuring the {preset} build (cmake --preset {preset})", file=sys.stderr, flush=True)
        configured = subprocess.run(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL)
        if configured.returncode != 0:
            return configured.returncode
    print(f"building ({preset}; make's progress follows)", file=sys.stderr, flush=True)
    return subprocess.run(["cmake", "--build", "--preset", preset, f"-j{len(os.sched_getaffinity(0))}"],
                          cwd=ROOT).returncode


def main(argv: list) -> int:
    if argv == ["packages"]:
        print("\n".join(PACKAGES))
        return 0
    if len(argv) == 2 and argv[0] == "preset":
        return build_preset(argv[1])
    print("usage: python3 -m buildlib.build packages | preset PRESET", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
