#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it, in a minimal Debian root of its
# own made with mmdebstrap: lintian, apt installing it with its dependencies, a run without .env,
# the man page, the systemd units, removal. This machine's own package database is never touched.
# Needs root (chroot).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages lintian mmdebstrap dpkg-dev file

deb="$(scripts/package | tail -n1)"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends Maintainer
depends="$(dpkg-deb --field "$deb" Depends)"
for needed in 'libcurl4 (>= 7.85.0)' 'ca-certificates'; do
  if ! grep -qF "$needed" <<<"$depends"; then fail "Depends lacks $needed: $depends"; fi
done

echo "== lintian"
lintian_clean "$deb"

work="$(mktemp -d)"
trap 'rm -rf --one-file-system "$work"' EXIT
root="$work/root"
in_root() { chroot "$root" "$@"; }

echo "== apt installs it with its dependencies, in a bookworm root of its own"
cp "$deb" "$work/zonepoint.deb"
# The hook makes the package file visible to the dpkg that runs inside the root.
mmdebstrap --quiet --variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include=man-db,systemd --include="$work/zonepoint.deb" \
  bookworm "$root" "$(debian_mirror)"
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' zonepoint libcurl4 libssl3 ca-certificates \
  >"$work/installed" 2>&1 || true
cat "$work/installed"
if [ "$(grep -c ' install ok installed$' "$work/installed")" != 4 ]; then
  fail "zonepoint and its dependencies are not all installed"
fi
if ! in_root test -x /usr/bin/zonepoint; then fail "no /usr/bin/zonepoint"; fi

echo "== a run in a folder without .env"
mkdir "$root/tmp/run"
status=0
in_root sh -c 'cd /tmp/run && exec zonepoint' >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
if [ "$status" -ne 1 ]; then fail "exit status $status, not 1"; fi
if [ -s "$work/out" ]; then fail "unexpected output: $(cat "$work/out")"; fi
if ! grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open \.env: no such file or directory' \
  "$work/err"; then
  fail "not the dated report of a missing .env"
fi

echo "== man page"
page=/usr/share/man/man1/zonepoint.1.gz
in_root env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man" 2>"$work/man-warnings"
if [ -s "$work/man-warnings" ]; then fail "man warns: $(cat "$work/man-warnings")"; fi
if ! grep -q "EXIT STATUS" "$work/man"; then fail "the man page has no EXIT STATUS section"; fi

echo "== systemd units"
mkdir "$root/tmp/units"
cp "$root/usr/share/doc/zonepoint/zonepoint.service" "$root/usr/share/doc/zonepoint/zonepoint.timer" "$root/tmp/units/"
status=0
in_root sh -c 'cd /tmp/units && exec systemd-analyze verify --man=no ./zonepoint.service ./zonepoint.timer' \
  >"$work/verify" 2>&1 || status=$?
cat "$work/verify"
if [ "$status" -ne 0 ]; then fail "systemd-analyze verify exited with $status"; fi
if [ -s "$work/verify" ]; then fail "systemd-analyze verify warns"; fi

echo "== remove"
in_root dpkg -r zonepoint >/dev/null
for path in /usr/bin/zonepoint "$page" /usr/share/doc/zonepoint; do
  if [ -e "$root$path" ]; then fail "$path is left after removal"; fi
done
in_root dpkg-query -W -f='${Status}\n' zonepoint >"$work/status" 2>&1 || true
if grep -q ' installed$' "$work/status"; then fail "dpkg still lists zonepoint as installed"; fi
echo "package checks passed"
