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
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || { echo "wrong architecture"; exit 1; }
  dpkg-deb --field "$deb" Depends | grep -q 'libcurl4 (>= 7.85.0)' || { echo "Depends lacks libcurl4 >= 7.85"; exit 1; }

  echo "== $arch: lintian"
  lintian_clean "$deb"

  echo "== $arch: end-to-end suite under ${QEMU[$arch]}"
  unpacked="$(mktemp -d)"
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  file "$unpacked/usr/bin/zonepoint"
  ZONEPOINT_WRAPPER="${QEMU[$arch]}" python3 tests/e2e/run_tests.py --binary "$unpacked/usr/bin/zonepoint"
  rm -rf "$unpacked"
  trap - EXIT
done
echo "cross packages checked: ${archs[*]}"
