#!/usr/bin/env bash
# Builds the arm64 and armhf packages on this machine and tests what they hold: Depends,
# lintian, and the whole end-to-end suite against each packaged binary under qemu-user.
#   tests/package/cross.sh [ARCH...]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages lintian qemu-user-static python3 openssl python3-h2 util-linux

archs=("$@")
[ "${#archs[@]}" -gt 0 ] || archs=(arm64 armhf)
for arch in "${archs[@]}"; do
  echo "== $arch: package"
  deb="$(scripts/package "$arch" | tail -n1)"
  echo "$deb ($(stat -c %s "$deb") bytes)"
  dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
  if [ "$(dpkg-deb --field "$deb" Architecture)" != "$arch" ]; then
    fail "$arch: the package is for $(dpkg-deb --field "$deb" Architecture)"
  fi
  depends="$(dpkg-deb --field "$deb" Depends)"
  if ! grep -qF 'libcurl4 (>= 7.85.0)' <<<"$depends"; then fail "$arch: Depends lacks libcurl4 (>= 7.85.0): $depends"; fi

  echo "== $arch: lintian"
  lintian_clean "$deb"

  echo "== $arch: end-to-end suite under ${QEMU[$arch]}"
  unpacked="$(mktemp -d)"
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  file "$unpacked/usr/bin/zonepoint"
  if ! ZONEPOINT_WRAPPER="${QEMU[$arch]}" python3 tests/e2e/run_tests.py --binary "$unpacked/usr/bin/zonepoint"; then
    fail "$arch: the end-to-end suite failed under ${QEMU[$arch]}"
  fi
  rm -rf "$unpacked"
  trap - EXIT
done
echo "cross packages checked: ${archs[*]}"
