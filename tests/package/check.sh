#!/usr/bin/env bash
# Builds the amd64 package of each RELEASE (default: bookworm and trixie) in a root of that release
# and checks it as a user of that release would meet it, in a minimal root of the same release made
# with mmdebstrap: its fields and lintian, apt installing it with its dependencies, a run without
# .env, the whole end-to-end suite against the installed program with the root's own loader and
# libraries, the man page, the systemd units, removal. This machine's own package database is
# never touched. Needs root (chroot).
#   tests/package/check.sh [RELEASE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source tests/package/common.sh
ensure_packages lintian mmdebstrap dpkg-dev file python3 python3-h2 openssl util-linux

releases=("$@")
[ "${#releases[@]}" -gt 0 ] || releases=(bookworm trixie)
work="$(mktemp -d)"
trap 'rm -rf --one-file-system "$work"' EXIT
for release in "${releases[@]}"; do
  echo "== $release: package"
  deb="$(scripts/package amd64 "$release" | tail -n1)"
  echo "$deb ($(stat -c %s "$deb") bytes)"
  check_fields "$deb" amd64 "$release"

  echo "== $release: lintian"
  lintian_clean "$deb"

  echo "== $release: apt installs it with its dependencies, in a $release root of its own"
  root="$work/$release"
  cp "$deb" "$work/zonepoint.deb"
  # The hook makes the package file visible to the dpkg that runs inside the root; in a mount
  # namespace of its own, no mount outlives mmdebstrap, even when it is killed.
  unshare --mount --propagation private \
    mmdebstrap --quiet --variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
      --include=man-db,systemd --include="$work/zonepoint.deb" \
      "$release" "$root" "$(debian_mirror)"
  in_root() { chroot "$root" "$@"; }
  in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' zonepoint "${CURL_PACKAGE[$release]}" \
    "${SSL_PACKAGE[$release]}" ca-certificates >"$work/installed" 2>&1 || true
  cat "$work/installed"
  if [ "$(grep -c ' install ok installed$' "$work/installed")" != 4 ]; then
    fail "$release: zonepoint and its dependencies are not all installed"
  fi
  if ! in_root test -x /usr/bin/zonepoint; then fail "$release: no /usr/bin/zonepoint"; fi

  echo "== $release: a run in a folder without .env"
  mkdir "$root/tmp/run"
  status=0
  in_root sh -c 'cd /tmp/run && exec zonepoint' >"$work/out" 2>"$work/err" || status=$?
  cat "$work/err"
  if [ "$status" -ne 1 ]; then fail "$release: exit status $status, not 1"; fi
  if [ -s "$work/out" ]; then fail "$release: unexpected output: $(cat "$work/out")"; fi
  if ! grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open \.env: no such file or directory' \
    "$work/err"; then
    fail "$release: not the dated report of a missing .env"
  fi

  echo "== $release: the end-to-end suite, with the root's loader and libraries"
  lib="$root/usr/lib/x86_64-linux-gnu"
  e2e_in_root "$release" "$root" "$lib/ld-linux-x86-64.so.2" --inhibit-cache --library-path "$lib"

  echo "== $release: man page"
  page=/usr/share/man/man1/zonepoint.1.gz
  in_root env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man" 2>"$work/man-warnings"
  if [ -s "$work/man-warnings" ]; then fail "$release: man warns: $(cat "$work/man-warnings")"; fi
  if ! grep -q "EXIT STATUS" "$work/man"; then fail "$release: the man page has no EXIT STATUS section"; fi

  echo "== $release: systemd units ($(in_root systemctl --version | head -n1)), installed and not enabled"
  units=/usr/lib/systemd/system
  for unit in zonepoint.service zonepoint.timer; do
    if [ ! -f "$root$units/$unit" ]; then fail "$release: no $units/$unit"; fi
  done
  if [ -e "$root/etc/systemd/system/timers.target.wants/zonepoint.timer" ]; then
    fail "$release: installing the package enabled the timer"
  fi
  status=0
  in_root systemd-analyze verify --man=no "$units/zonepoint.service" "$units/zonepoint.timer" \
    >"$work/verify" 2>&1 || status=$?
  cat "$work/verify"
  if [ "$status" -ne 0 ]; then fail "$release: systemd-analyze verify exited with $status"; fi
  if [ -s "$work/verify" ]; then fail "$release: systemd-analyze verify warns"; fi

  echo "== $release: remove"
  in_root dpkg -r zonepoint >/dev/null
  for path in /usr/bin/zonepoint "$page" /usr/share/doc/zonepoint /usr/lib/systemd/system/zonepoint.timer; do
    if [ -e "$root$path" ]; then fail "$release: $path is left after removal"; fi
  done
  in_root dpkg-query -W -f='${Status}\n' zonepoint >"$work/status" 2>&1 || true
  if grep -q ' installed$' "$work/status"; then fail "$release: dpkg still lists zonepoint as installed"; fi
  rm -rf --one-file-system "$root"
  echo "$release: package checks passed"
done
echo "package checks passed: ${releases[*]}"
