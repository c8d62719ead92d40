#!/usr/bin/env bash
# The systemd units, live: a minimal Debian root made with mmdebstrap and booted with
# systemd-nspawn, the package installed in it, the units set up as their header comment tells a
# user, and the service pointed at the mock world. Checks the run, the zone, the journal, a wrong
# key, a missing secret file, the timer and the service's security score. Stops everything it
# started. Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages mmdebstrap systemd-container systemd jq python3 python3-h2 openssl util-linux

MAX_EXPOSURE=1.5
deb="$(scripts/package | tail -n1)"
work="$(mktemp -d)"
root="$work/root"
machine="zonepoint-test-$$"
nspawn_pid="" serve_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true  # nspawn shuts a booted container down cleanly
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn_pid" 2>/dev/null || true
  fi
  [ -z "$serve_pid" ] || kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a minimal bookworm root"
mirror="$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,libcurl4,ca-certificates \
  bookworm "$root" "${mirror:-http://deb.debian.org/debian}"

echo "== the mock world, its CA in the root's system store"
python3 tests/e2e/serve.py --state "$work/state" &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/state/port" ] && break; sleep 0.1; done
port="$(cat "$work/state/port")"
install -D -m 644 "$work/state/ca.pem" "$root/usr/local/share/ca-certificates/zonepoint-test.crt"
chroot "$root" update-ca-certificates >/dev/null

echo "== install the package"
cp "$deb" "$root/tmp/zonepoint.deb"
chroot "$root" dpkg -i /tmp/zonepoint.deb >/dev/null

echo "== boot"
systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=passive -M "$machine" \
  >"$work/boot.log" 2>&1 &
nspawn_pid=$!
init=""
for _ in $(seq 100); do
  init="$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n1 || true)"
  [ -n "$init" ] && break
  sleep 0.1
done
[ -n "$init" ] || { cat "$work/boot.log"; exit 1; }
in_root() { nsenter -t "$init" -a "$@"; }
state=""
for _ in $(seq 300); do
  state="$(in_root systemctl is-system-running 2>/dev/null || true)"
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
echo "system: $state"
case "$state" in running | degraded) ;; *) cat "$work/boot.log"; exit 1 ;; esac

echo "== set up as the service's header comment says"
sed -n 's/^#   //p' dist/zonepoint.service | tee "$work/setup.sh"
grep -q 'env.json   # then edit it' "$work/setup.sh"
in_root bash -ec "$(sed 's/ *# then edit it$//' "$work/setup.sh")"
# "then edit it": the mock's keys and domains; and the mock's proxy for the service.
in_root sh -c 'cat >/etc/zonepoint/env.json' <"$work/state/env.json"
in_root mkdir -p /etc/systemd/system/zonepoint.service.d
printf '[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:%s\n' "$port" |
  in_root sh -c 'cat >/etc/systemd/system/zonepoint.service.d/mock-world.conf'
in_root systemctl daemon-reload
in_root stat -c '%a %U %n' /etc/zonepoint /etc/zonepoint/env.json

echo "== systemctl start zonepoint.service"
in_root systemctl start zonepoint.service
in_root journalctl -u zonepoint.service --no-pager -o cat | tee "$work/journal"
grep -qx "UPDATED example.com" "$work/journal" && grep -qx "UPDATED home.example.com" "$work/journal"
stale="$(jq '[.[][] | select(.type == "A" and .content != "203.0.113.7")] | length' "$work/state/zones.json")"
[ "$stale" = 0 ] || { echo "$stale stale records left"; exit 1; }
secret="$(jq -r .secretapikey "$work/state/env.json")" key="$(jq -r .apikey "$work/state/env.json")"
if in_root journalctl --no-pager -o cat | grep -qF -e "$secret" -e "$key"; then
  echo "a secret reached the journal"; exit 1
fi
echo "no secret in the journal"

status_of() { in_root systemctl show -P ExecMainStatus zonepoint.service; }
echo "== a wrong key"
in_root sh -c 'sed -i "s/\"secretapikey\": \"[^\"]*\"/\"secretapikey\": \"wrong\"/" /etc/zonepoint/env.json'
! in_root systemctl start zonepoint.service 2>/dev/null
echo "exit status $(status_of)"
[ "$(status_of)" = 1 ]
in_root journalctl -u zonepoint.service --no-pager -o cat | grep "Invalid API key"

echo "== no /etc/zonepoint/env.json"
in_root rm /etc/zonepoint/env.json
! in_root systemctl start zonepoint.service 2>/dev/null
in_root systemctl status zonepoint.service --no-pager 2>&1 | grep -E "Main PID|Process:" || true
echo "exit status $(status_of)"
[ "$(status_of)" = 243 ]  # CREDENTIALS

echo "== the timer"
in_root systemctl list-timers --all --no-pager | tee "$work/timers"
grep -q "zonepoint.timer" "$work/timers"

echo "== systemd-analyze security"
in_root systemd-analyze security --no-pager zonepoint.service | tee "$work/security" | tail -n 3
score="$(sed -n 's/.*Overall exposure level for zonepoint.service: \([0-9.]*\).*/\1/p' "$work/security")"
echo "exposure $score (at most $MAX_EXPOSURE)"
awk -v s="$score" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(s != "" && s <= m) }'
echo "systemd checks passed"
