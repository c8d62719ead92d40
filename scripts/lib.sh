# Shared set-up for the scripts in this folder: source it, do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Debian packages the build, the tests and the mock world need.
PACKAGES=(g++ cmake make pkg-config python3 openssl ca-certificates
          libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev googletest python3-h2)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whichever of the given packages are missing; quiet and quick when none is.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# The qemu-user emulator that runs each foreign architecture's programs (no binfmt_misc needed).
declare -A QEMU=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static)

# Debian's cross toolchain and the libraries for ARCH (arm64, armhf), beside the native ones.
ensure_foreign_toolchain() {
  local arch="$1"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
    # The next ensure_packages must see the new architecture's lists.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  fi
  ensure_packages "crossbuild-essential-$arch" "libcurl4-openssl-dev:$arch" "libssl-dev:$arch" \
    nlohmann-json3-dev cmake make pkg-config dpkg-dev file
}

# Ends a check with the reason it failed. Checks are written `if ...; then fail "why"; fi`: under
# set -e, bash ignores the status of `! cmd` and of every command of `a && b` but the last.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The Debian mirror of this machine's own apt sources (what mmdebstrap is pointed at).
debian_mirror() {
  local mirror
  mirror="$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)"
  [ -n "$mirror" ] || mirror="$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*debian\)\/* .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)"
  [ -n "$mirror" ] || fail "no Debian mirror in this machine's apt sources"
  echo "$mirror"
}

# Runs lintian on a package and fails on any error or warning.
lintian_clean() {
  local deb="$1" out
  out="$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)"
  echo "${out:-lintian: no tags}"
  if grep -q '^[EW]:' <<<"$out"; then echo "lintian reports errors or warnings" >&2; return 1; fi
}

# Configures (once) and builds one preset.
build_preset() {
  local preset="$1"
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j"$(nproc)"
}
