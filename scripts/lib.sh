# shellcheck shell=bash
# Shared set-up for the scripts in this folder: source it, do not run it. What they do is written
# in Python, in scripts/buildlib/; these functions are the names the shell entry points call it by.
set -euo pipefail
# What gets built and installed takes its modes from the build, not from the caller's umask.
umask 022

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Ends a script with the reason it failed.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the module buildlib.NAME with ARGS (python3 installed first on a machine without it).
buildlib() {
  if ! command -v python3 >/dev/null; then
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    # Without python3 the package lists' lock is looked for with lslocks (apt-get update fails at once
    # on it); apt-get install waits for dpkg's itself. buildlib.host does the same with fcntl.
    echo "installing python3 with apt-get (it waits up to 600 s for another apt to finish)" >&2
    [ -d /run/lock ] || "${as_root[@]}" install -d -m 1777 /run/lock
    "${as_root[@]}" flock /run/lock/zonepoint-apt env DEBIAN_FRONTEND=noninteractive sh -c '
      waited=0
      while [ "$waited" -lt 600 ] && lslocks -n -o PATH 2>/dev/null | grep -qx /var/lib/apt/lists/lock; do
        [ "$waited" -gt 0 ] || echo "waiting for the package lists lock held by another apt (up to 600 s)" >&2
        waited=$((waited + 1))
        sleep 1
      done
      apt-get -o DPkg::Lock::Timeout=600 update -q &&
        apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends python3' >&2 ||
      fail "python3 is needed, and apt-get could not install it"
  fi
  local module="$1"
  shift
  PYTHONPATH="$ROOT/scripts${PYTHONPATH:+:$PYTHONPATH}" python3 -m "buildlib.$module" "$@"
}

# Installs whichever of the given Debian packages are missing; quiet and quick when none is.
ensure_packages() { buildlib host ensure "$@"; }
# Installs clang (with the packages given) and then its sanitizer and libFuzzer runtime, whose package
# is named for clang's major version: libclang-rt-14-dev on bookworm, libclang-rt-19-dev on trixie.
ensure_clang() {
  ensure_packages clang "$@"
  local major
  major="$(clang -dumpversion)"
  ensure_packages "libclang-rt-${major%%.*}-dev"
}
# Configures (once) and builds one preset.
build_preset() { buildlib build preset "$1"; }
# The Debian mirror of this machine's own apt sources (what mmdebstrap is pointed at).
debian_mirror() { buildlib sources mirror; }
# Sets SOURCES to the apt source lines of RELEASE that mmdebstrap is given.
release_sources() {
  local lines
  lines="$(buildlib sources sources "$1")"
  # shellcheck disable=SC2034  # read by the sourcing script
  mapfile -t SOURCES <<<"$lines"
}
# The unit tests of buildlib (tests/buildlib).
buildlib_tests() {
  PYTHONPATH="$ROOT/scripts" python3 -m unittest discover --quiet \
    -s "$ROOT/tests/buildlib" -t "$ROOT/tests/buildlib"
}
# The unit tests of the package checks' runner and fixtures (tests/package/test_*.py).
package_check_tests() {
  python3 -m unittest discover --quiet -s "$ROOT/tests/package" -t "$ROOT/tests/package" -p 'test_*.py'
}

# The Debian packages the build, the tests and the mock world need.
# (Not read from a process substitution, whose failure -e does not see: the script then stops here.)
packages="$(buildlib build packages)"
# shellcheck disable=SC2034  # read by the sourcing script
mapfile -t PACKAGES <<<"$packages"
