# Shared set-up for the scripts in this folder: source it, do not run it.
set -euo pipefail
# What gets built and installed takes its modes from the build, not from the caller's umask.
umask 022

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Debian packages the build, the tests and the mock world need.
PACKAGES=(g++ cmake make pkg-config python3 openssl ca-certificates
          libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev googletest python3-h2
          groff-base)

can_be_root() {
  [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null ||
    fail "$1 needs root: run this as root, or install sudo and allow this user to use it"
}

as_root() {
  can_be_root "$*"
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
    can_be_root "installing ${missing[*]}"
    echo "installing ${missing[*]} with apt-get (usually 20 to 60 s)" >&2
    # Quiet when it works; apt's and dpkg's own words when it does not.
    local log
    log="$(mktemp)"
    # Checks run side by side (.ci/run) take turns: apt-get fails at once on a held lock.
    if ! as_root flock /run/lock/zonepoint-apt env DEBIAN_FRONTEND=noninteractive sh -c \
         'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' sh "${missing[@]}" \
         >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      fail "apt-get could not install ${missing[*]} (its output is above)"
    fi
    rm -f "$log"
  fi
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

# The security archive of this machine's own apt sources, or nothing when they name none.
security_mirror() {
  { sed -n 's/^URIs: *\(http[^ ]*debian-security\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources || true; } 2>/dev/null
  { sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*debian-security\)\/* .*/\2/p' /etc/apt/sources.list || true; } 2>/dev/null
}

# Sets SOURCES to the apt source lines of RELEASE that mmdebstrap is given: the release, its
# -updates and its -security suites, from the archives this machine's own sources name, so that
# every root and the image take the fixes published since the release's last point release.
release_sources() {
  local release="$1" mirror security
  mirror="$(debian_mirror)"
  security="$(security_mirror | head -n1)"
  SOURCES=("deb $mirror $release main" "deb $mirror $release-updates main")
  if [ -n "$security" ]; then
    SOURCES+=("deb $security $release-security main")
  else
    echo "note: this machine's apt sources name no security archive; $release roots go without it" >&2
  fi
}

# Configures (once) and builds one preset.
build_preset() {
  local preset="$1"
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    echo "configuring the $preset build (cmake --preset $preset)" >&2
    cmake --preset "$preset" >/dev/null
  fi
  echo "building ($preset; make's progress follows)" >&2
  cmake --build --preset "$preset" -j"$(nproc)"
}

# The Debian releases packages are built for, and the version of each.
declare -A DEBIAN_VERSION=([bookworm]=12 [trixie]=13)
declare -A TRIPLET=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)

# Debian roots made with mmdebstrap, kept between runs outside the clone (ZONEPOINT_ROOTS to put
# them elsewhere). A root is made anew when it is missing, was made with other arguments or from
# another mirror, or is older than ROOT_MAX_AGE_DAYS (the archive moves on).
ROOTS_CACHE="${ZONEPOINT_ROOTS:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/zonepoint/roots}"
ROOT_MAX_AGE_DAYS=7
declare -A ROOTS_HELD=()

# Sets CACHED_ROOT to the path of the cached root NAME of RELEASE, made with mmdebstrap's OPTIONS
# when needed (called directly, not in $(...), so that the lock stays with the calling script):
#   cached_root NAME RELEASE OPTIONS...
# The root is shared by every run that holds it (a shared lock until the script exits); it is
# only ever made or replaced under an exclusive lock. Use it read-only (in_root_copy).
cached_root() {
  local name="$1" release="$2"
  shift 2
  local dir="$ROOTS_CACHE/$name" recipe fd
  CACHED_ROOT="$dir/root"
  if [ -n "${ROOTS_HELD[$name]:-}" ]; then return; fi
  release_sources "$release"
  recipe="$(printf '%s\n' "mmdebstrap $(mmdebstrap --version)" "$release" "${SOURCES[@]}" "$@")"
  mkdir -p "$ROOTS_CACHE"
  exec {fd}>"$ROOTS_CACHE/$name.lock"
  flock -x "$fd"
  if [ ! -f "$dir/recipe" ] || [ "$(cat "$dir/recipe")" != "$recipe" ] ||
     [ -n "$(find "$dir/recipe" -mtime +"$ROOT_MAX_AGE_DAYS")" ]; then
    echo "making the $release root $name (mmdebstrap)" >&2
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    if ! mmdebstrap --quiet "$@" "$release" "$dir/root" "${SOURCES[@]}" >&2; then
      rm -rf --one-file-system "$dir"
      fail "mmdebstrap could not make the $release root $name"
    fi
    printf '%s\n' "$recipe" >"$dir/recipe"
  fi
  flock -s "$fd"
  ROOTS_HELD[$name]=1
}

# Runs COMMAND as root inside a throwaway writable copy of the root LOWER (an overlay, or a copy
# where overlays cannot be mounted), with /proc, /dev and the given folders mounted; everything
# it writes outside those folders is gone when it ends:
#   in_root_copy LOWER [--bind HOST:INSIDE[:ro]]... -- COMMAND...
in_root_copy() {
  local lower="$1" binds=()
  shift
  while [ "$1" != "--" ]; do binds+=("$2"); shift 2; done
  shift
  local top
  top="$(mktemp -d)"
  local status=0
  unshare --mount --pid --fork --kill-child -- bash -euo pipefail -c '
    lower="$1" top="$2" nbinds="$3"
    shift 3
    mount --make-rprivate /
    mkdir -p "$top/upper" "$top/work" "$top/merged"
    if ! mount -t overlay overlay -o "lowerdir=$lower,upperdir=$top/upper,workdir=$top/work" \
        "$top/merged" 2>/dev/null; then
      cp -a "$lower/." "$top/merged/"
    fi
    root="$top/merged"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    for ((i = 0; i < nbinds; i++)); do
      IFS=: read -r host inside mode <<<"$1"
      shift
      mkdir -p "$root$inside"
      mount --bind "$host" "$root$inside"
      [ "$mode" != ro ] || mount -o remount,bind,ro "$root$inside"
    done
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LC_ALL=C.UTF-8 "$@"
  ' in_root_copy "$lower" "$top" "${#binds[@]}" "${binds[@]}" "$@" || status=$?
  rm -rf --one-file-system "$top"
  return "$status"
}

# Points podman and buildah at a container storage and a podman state of their own under DIR, so
# that neither the user's images nor a parallel run are touched.
private_container_storage() {
  local dir="$1" driver
  driver="$(podman info --format '{{.Store.GraphDriverName}}')"
  [ -n "$driver" ] || fail "podman names no storage driver"
  mkdir -p "$dir"
  cat >"$dir/storage.conf" <<CONF
[storage]
driver = "$driver"
graphroot = "$dir/storage"
runroot = "$dir/run"
CONF
  # podman's own state (its database, locks and the mark of a reboot) beside it.
  cat >"$dir/containers.conf" <<CONF
[engine]
static_dir = "$dir/libpod"
tmp_dir = "$dir/libpod-run"
volume_path = "$dir/volumes"
CONF
  export CONTAINERS_STORAGE_CONF="$dir/storage.conf" CONTAINERS_CONF="$dir/containers.conf"
}
