#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it: lintian, install, a run
# without .env, the man page, the systemd units, removal. Needs root (dpkg -i).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages lintian man-db groff-base systemd dpkg-dev file

deb="$(scripts/package | tail -n1)"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends Maintainer
dpkg-deb --field "$deb" Depends | grep -q 'libcurl4' || { echo "Depends lacks libcurl4"; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q 'ca-certificates' || { echo "Depends lacks ca-certificates"; exit 1; }

echo "== lintian"
lintian_clean "$deb"

echo "== install"
dpkg -i "$deb" >/dev/null
trap 'dpkg -r zonepoint >/dev/null 2>&1 || true' EXIT
test -x /usr/bin/zonepoint

echo "== a run in a folder without .env"
dir="$(mktemp -d)"
set +e
(cd "$dir" && /usr/bin/zonepoint >"$dir/out" 2>"$dir/err"); status=$?
set -e
cat "$dir/err"
[ "$status" -eq 1 ] || { echo "exit status $status, not 1"; exit 1; }
[ ! -s "$dir/out" ] || { echo "unexpected output"; exit 1; }
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open \.env: no such file or directory$' "$dir/err"

echo "== man page"
warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/zonepoint.1.gz 2>&1 >/dev/null)"
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
LC_ALL=C.UTF-8 MANWIDTH=80 man -l /usr/share/man/man1/zonepoint.1.gz | grep -q "EXIT STATUS"

echo "== systemd units"
units="$(mktemp -d)"
cp /usr/share/doc/zonepoint/zonepoint.service /usr/share/doc/zonepoint/zonepoint.timer "$units/"
verify="$(cd "$units" && systemd-analyze verify --man=no ./zonepoint.service ./zonepoint.timer 2>&1 || echo "verify failed: $?")"
# On a machine not booted with systemd, verify may warn about the host; only lines about our
# units count.
bad="$(grep -E 'zonepoint\.(service|timer)|verify failed' <<<"$verify" || true)"
[ -z "$bad" ] || { echo "$verify"; exit 1; }

echo "== remove"
dpkg -r zonepoint >/dev/null
trap - EXIT
[ ! -e /usr/bin/zonepoint ] && [ ! -e /usr/share/man/man1/zonepoint.1.gz ] && [ ! -e /usr/share/doc/zonepoint ]
echo "package checks passed"
