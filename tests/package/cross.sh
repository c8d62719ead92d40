#!/usr/bin/env bash
# Builds the arm64 and armhf packages of each release in a root of that release and proves each on
# its own release and architecture, without binfmt_misc: its fields and lintian; apt's resolver, run
# on that architecture's package lists (mmdebstrap --variant=extract with the package), installs it
# with its dependencies, whose files are extracted into a root of their own (no maintainer script
# runs, so no emulator is needed); then the whole end-to-end suite runs against the installed
# program under qemu-user with that root's loader and libraries. Last, apt must refuse the bookworm
# armhf package on trixie armhf, whose libraries were renamed with the 64-bit time_t ABI.
#   tests/package/cross.sh [RELEASE/ARCH...]    (default: bookworm and trixie, arm64 and armhf)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source tests/package/common.sh
ensure_packages lintian mmdebstrap qemu-user-static python3 openssl python3-h2 util-linux

targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(bookworm/arm64 bookworm/armhf trixie/arm64 trixie/armhf)
work="$(mktemp -d)"
trap 'rm -rf --one-file-system "$work"' EXIT
automount=/usr/share/mmdebstrap/hooks/file-mirror-automount

# A root of RELEASE for ARCH holding DEB and what apt chose to install with it; apt's reasons are
# shown only with VERBOSITY --verbose.
#   extract_root RELEASE ARCH DEB ROOT [VERBOSITY]
extract_root() {
  local release="$1" arch="$2" deb="$3" root="$4" verbosity="${5:---quiet}" dir
  # In a mount namespace of its own: the hook's bind mount of the package goes with it.
  # /tmp is left as it is: the package's mount point may lie there, still mounted at clean-up.
  release_sources "$release"
  unshare --mount --propagation private \
    mmdebstrap "$verbosity" --variant=extract --architectures="$arch" \
    --skip=cleanup/apt/cache --skip=cleanup/tmp \
    --hook-dir="$automount" --include="$deb" "$release" "$root" "${SOURCES[@]}" || return 1  # set -e is off in an if
  # The merged /usr of an installed system (bookworm's packages still ship /lib), so that the
  # loader finds every library in the root and no path falls through to this machine's files.
  for dir in bin sbin lib; do
    if [ -d "$root/$dir" ] && [ ! -L "$root/$dir" ]; then
      mkdir -p "$root/usr/$dir"
      cp -a "$root/$dir/." "$root/usr/$dir/"
      rm -rf "${root:?}/$dir"
    fi
    [ -e "$root/$dir" ] || ln -s "usr/$dir" "$root/$dir"
  done
}

prove() {
  local release="${1%/*}" arch="${1#*/}" deb root chosen
  work="$work/$release-$arch"
  mkdir -p "$work"
  echo "== $release/$arch: package"
  deb="$(scripts/package "$arch" "$release" | tail -n1)"
  echo "$deb ($(stat -c %s "$deb") bytes)"
  check_fields "$deb" "$arch" "$release"

  echo "== $release/$arch: lintian"
  lintian_clean "$deb"

  echo "== $release/$arch: apt installs it with its dependencies ($arch package lists)"
  root="$work/root"
  extract_root "$release" "$arch" "$deb" "$root"
  chosen="$(ls "$root/var/cache/apt/archives" | sed -n 's/^\([^_]*\)_.*\.deb$/\1/p' | xargs)"
  echo "apt chose, beside the package: $chosen"
  for needed in "${CURL_PACKAGE[$release]}" "${SSL_PACKAGE[$release]}" ca-certificates; do
    case " $chosen " in *" $needed "*) ;; *) fail "$release/$arch: apt did not install $needed" ;; esac
  done
  if [ ! -x "$root/usr/bin/zonepoint" ]; then fail "$release/$arch: no /usr/bin/zonepoint"; fi

  echo "== $release/$arch: the end-to-end suite under ${QEMU[$arch]}, with the root's libraries"
  e2e_in_root "$release/$arch" "$root" "${QEMU[$arch]}" -L "$root"
  rm -rf --one-file-system "$root"
  echo "$release/$arch: checks passed"
}

# The targets run side by side, as many at a time as there are cores; each one's output is shown
# whole once it has ended.
slots="$(nproc)"
pids=() logs=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  log="$work/${target//\//-}.log"
  (prove "$target") >"$log" 2>&1 &
  pids+=("$!") logs+=("$log")
done
failed=()
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  cat "${logs[$i]}"
  [ "$status" -eq 0 ] || failed+=("${targets[$i]}")
done
if [ "${#failed[@]}" -gt 0 ]; then fail "failed: ${failed[*]}"; fi

case " ${targets[*]} " in
  *" trixie/armhf "*)
    echo "== apt refuses the bookworm armhf package on trixie armhf"
    old="$(scripts/package armhf bookworm | tail -n1)"
    if extract_root trixie armhf "$old" "$work/refused" --verbose >"$work/refused.log" 2>&1; then
      fail "apt installed $(basename "$old") on trixie armhf"
    fi
    sed -n '/unmet dependencies/,/^E: Unable/p' "$work/refused.log" | tee "$work/refusal"
    if ! grep -q "zonepoint : Depends: ${CURL_PACKAGE[bookworm]} (>= $CURL_MINIMUM) but it is not installable" \
      "$work/refusal"; then
      fail "apt did not refuse it for its libcurl: $(cat "$work/refused.log")"
    fi
    ;;
esac
echo "cross packages checked: ${targets[*]}"
