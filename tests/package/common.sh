# Shared by the package checks: source it after scripts/lib.sh.

# What each release calls the libraries zonepoint links.
declare -A CURL_PACKAGE=([bookworm]=libcurl4 [trixie]=libcurl4t64)
declare -A SSL_PACKAGE=([bookworm]=libssl3 [trixie]=libssl3t64)
PROJECT_VERSION="$(sed -n 's/^project(zonepoint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
CURL_MINIMUM="$(sed -n 's/^set(ZONEPOINT_CURL_MINIMUM \([0-9.]*\))$/\1/p' CMakeLists.txt)"

# Checks the control fields of the package DEB built for ARCH and RELEASE.
check_fields() {
  local deb="$1" arch="$2" release="$3" depends version
  dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
  version="$(dpkg-deb --field "$deb" Version)"
  if [ "$version" != "$PROJECT_VERSION-1~deb${DEBIAN_VERSION[$release]}" ]; then
    fail "$arch/$release: version $version"
  fi
  if [ "$(dpkg-deb --field "$deb" Architecture)" != "$arch" ]; then
    fail "$arch/$release: the package is for $(dpkg-deb --field "$deb" Architecture)"
  fi
  depends="$(dpkg-deb --field "$deb" Depends)"
  for needed in "${CURL_PACKAGE[$release]} (>= $CURL_MINIMUM)" "${SSL_PACKAGE[$release]} " ca-certificates; do
    if ! grep -qF "$needed" <<<"$depends"; then fail "$arch/$release: Depends lacks $needed: $depends"; fi
  done
  if [ "$(tr ',' '\n' <<<"$depends" | grep -c '^ *libcurl')" != 1 ]; then
    fail "$arch/$release: Depends names libcurl more than once: $depends"
  fi
}

# Fails unless every library that WRAPPER (a loader or qemu-user, as the end-to-end suite runs
# the program) maps for BINARY comes from ROOT.
#   libraries_from_root ROOT BINARY WRAPPER...
libraries_from_root() {
  local root="$1" binary="$2" path count=0
  shift 2
  LD_TRACE_LOADED_OBJECTS=1 "$@" "$binary" >"$work/libraries" 2>&1 || true
  while read -r path; do
    case "$path" in
      "$root"/*) ;;
      *)
        # qemu-user looks for a path in ROOT first and only then on this machine.
        case "${1##*/}" in qemu-*) ;; *) fail "$path is not from the root" ;; esac
        if [ ! -e "$root$path" ]; then fail "$path is not in the root: this machine's would be used"; fi
        ;;
    esac
    count=$((count + 1))
  done < <(sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' "$work/libraries")
  if [ "$count" -lt 3 ]; then fail "no libraries listed: $(cat "$work/libraries")"; fi
  echo "all $count libraries from the root"
}

# The whole end-to-end suite against ROOT/usr/bin/zonepoint, run by WRAPPER with ROOT's libraries.
#   e2e_in_root LABEL ROOT WRAPPER...
e2e_in_root() {
  local label="$1" root="$2"
  shift 2
  libraries_from_root "$root" "$root/usr/bin/zonepoint" "$@"
  if ! ZONEPOINT_WRAPPER="$*" python3 tests/e2e/run_tests.py --binary "$root/usr/bin/zonepoint"; then
    fail "$label: the end-to-end suite failed (${1##*/}, the root's libraries)"
  fi
}
