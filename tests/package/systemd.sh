#!/usr/bin/env bash
# The systemd units, live, on each RELEASE (default: bookworm, then trixie): a minimal root of that
# release made with mmdebstrap, in which apt installs that release's package, booted with
# systemd-nspawn; the packaged units switched on as their header comment tells a user, and the
# service pointed at the mock world. Checks the run, the zone, the journal, a wrong key, a missing
# secret file, the timer, the service's security score, and that removing the package stops and
# disables the timer and purging it removes /etc/zonepoint. Stops everything it started. Needs
# root.
#   tests/package/systemd.sh [RELEASE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages mmdebstrap systemd-container systemd jq python3 python3-h2 openssl util-linux

if [ "$#" -ne 1 ]; then
  releases=("$@")
  [ "${#releases[@]}" -gt 0 ] || releases=(bookworm trixie)
  for release in "${releases[@]}"; do
    echo "==== $release"
    if ! bash "$0" "$release"; then fail "the systemd checks failed on $release"; fi
  done
  echo "systemd checks passed: ${releases[*]}"
  exit 0
fi
release="$1"

MAX_EXPOSURE=1.5
secret="$(sed -n 's/^API_SECRET = "\(.*\)"$/\1/p' tests/e2e/serve.py)"
key="$(sed -n 's/^API_KEY = "\(.*\)"$/\1/p' tests/e2e/serve.py)"
if [ -z "$secret" ] || [ -z "$key" ]; then fail "the mock world's keys are not known"; fi
deb="$(scripts/package amd64 "$release" | tail -n1)"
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
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

echo "== a minimal $release root, apt installing the package in it"
cp "$deb" "$work/zonepoint.deb"
# In a mount namespace of its own: no mount outlives mmdebstrap, even when it is killed.
release_sources "$release"
unshare --mount --propagation private \
  mmdebstrap --quiet --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --include=systemd,systemd-sysv,dbus,ca-certificates --include="$work/zonepoint.deb" \
    "$release" "$root" "${SOURCES[@]}"
chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' zonepoint systemd

echo "== the mock world, its CA in the root's system store"
python3 tests/e2e/serve.py --state "$work/state" &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/state/port" ] && break; sleep 0.1; done
if [ ! -s "$work/state/port" ]; then fail "the mock world did not start"; fi
port="$(cat "$work/state/port")"
install -D -m 644 "$work/state/ca.pem" "$root/usr/local/share/ca-certificates/zonepoint-test.crt"
chroot "$root" update-ca-certificates >/dev/null

echo "== boot"
systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=passive -M "$machine" \
  >"$work/boot.log" 2>&1 &
nspawn_pid=$!
# The container's systemd: nspawn's child that runs systemd. Until it does, that child is
# nspawn's own helper, which exits once it has started the container's init; a PID taken then
# names a process that is gone, and every look inside through it finds nothing. So the PID is
# looked for again on every round, by name, and the wait is bounded by the clock.
init=""
container_init() {
  local pid
  for pid in $(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then echo "$pid"; return; fi
  done
}
in_root() { nsenter -t "$init" -a "$@"; }
state="" deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$deadline" ]; do
  if ! kill -0 "$nspawn_pid" 2>/dev/null; then break; fi
  init="$(container_init)"
  if [ -n "$init" ]; then
    state="$(in_root systemctl is-system-running 2>/dev/null || true)"
    case "$state" in running | degraded) break ;; esac
  fi
  sleep 0.2
done
echo "system: ${state:-unknown} (systemd PID ${init:-none})"
case "$state" in
  running | degraded) ;;
  *)
    tail -n 30 "$work/boot.log"
    if ! kill -0 "$nspawn_pid" 2>/dev/null; then fail "the system did not boot: systemd-nspawn ended (its log is above)"; fi
    if [ -z "$init" ]; then fail "the system did not boot: no systemd in the container after 120 s"; fi
    fail "the system did not boot: systemd (PID $init) is '${state:-unreachable}' after 120 s"
    ;;
esac

echo "== set up as the service's header comment says"
sed -n 's/^#   //p' dist/zonepoint.service | tee "$work/setup.sh"
if ! grep -q 'env.json  # then edit it' "$work/setup.sh"; then fail "the header comment no longer says where to edit"; fi
if [ "$(grep -c . "$work/setup.sh")" != 2 ]; then fail "the header comment's steps are not two"; fi
# The mock's proxy for the service first, so that the timer's runs reach the mock world too.
in_root mkdir -p /etc/systemd/system/zonepoint.service.d
printf '[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:%s\n' "$port" |
  in_root sh -c 'cat >/etc/systemd/system/zonepoint.service.d/mock-world.conf'
in_root systemctl daemon-reload
in_root bash -ec "$(sed -n '1s/ *# then edit it$//p' "$work/setup.sh")"
# "then edit it": the mock's keys and domains.
in_root sh -c 'cat >/etc/zonepoint/env.json' <"$work/state/env.json"
in_root bash -ec "$(sed -n '2p' "$work/setup.sh")"
in_root stat -c '%a %U %n' /etc/zonepoint/env.json
if [ "$(in_root systemctl is-enabled zonepoint.timer)" != enabled ]; then fail "the timer is not enabled"; fi

echo "== systemctl start zonepoint.service"
in_root systemctl start zonepoint.service
in_root journalctl -u zonepoint.service --no-pager -o cat >"$work/journal"
cat "$work/journal"
for line in "UPDATED example.com" "UPDATED home.example.com"; do
  if ! grep -qx "$line" "$work/journal"; then fail "no line '$line' in the journal"; fi
done
stale="$(jq '[.[][] | select(.type == "A" and .content != "203.0.113.7")] | length' "$work/state/zones.json")"
if [ "$stale" != 0 ]; then fail "$stale stale records left"; fi

status_of() { in_root systemctl show -P ExecMainStatus zonepoint.service; }
echo "== a wrong key"
in_root sh -c 'sed -i "s/\"secretapikey\": \"[^\"]*\"/\"secretapikey\": \"wrong\"/" /etc/zonepoint/env.json'
if in_root systemctl start zonepoint.service 2>/dev/null; then fail "the service started with a wrong key"; fi
echo "exit status $(status_of)"
if [ "$(status_of)" != 1 ]; then fail "exit status $(status_of), not 1"; fi
in_root journalctl -u zonepoint.service --no-pager -o cat >"$work/journal"
if ! grep "Invalid API key" "$work/journal"; then fail "no 'Invalid API key' in the journal"; fi

echo "== no /etc/zonepoint/env.json"
in_root rm /etc/zonepoint/env.json
if in_root systemctl start zonepoint.service 2>/dev/null; then fail "the service started without its secret file"; fi
in_root systemctl status zonepoint.service --no-pager >"$work/status" 2>&1 || true
grep -E "Main PID|Process:" "$work/status" || true
echo "exit status $(status_of)"
if [ "$(status_of)" != 243 ]; then fail "exit status $(status_of), not 243 (CREDENTIALS)"; fi

echo "== the timer"
in_root systemctl list-timers --all --no-pager >"$work/timers"
cat "$work/timers"
if ! grep -q "zonepoint.timer" "$work/timers"; then fail "the timer is not listed"; fi

echo "== systemd-analyze security"
in_root systemd-analyze security --no-pager zonepoint.service >"$work/security"
tail -n 3 "$work/security"
score="$(sed -n 's/.*Overall exposure level for zonepoint.service: \([0-9.]*\).*/\1/p' "$work/security")"
echo "exposure $score (at most $MAX_EXPOSURE)"
if ! awk -v s="$score" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(s != "" && s + 0 <= m + 0) }'; then
  fail "exposure ${score:-unknown} is above $MAX_EXPOSURE"
fi

echo "== no secret anywhere in the journal"
in_root journalctl --no-pager -o cat >"$work/journal"
if grep -qF -e "$secret" -e "$key" "$work/journal"; then fail "a secret reached the journal"; fi
echo "no secret in the journal ($(wc -l <"$work/journal") lines)"

echo "== apt remove: the timer stopped and disabled"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zonepoint >"$work/remove" 2>&1 ||
  { cat "$work/remove"; fail "apt-get remove failed"; }
in_root systemctl list-timers --all --no-pager >"$work/timers"
if grep -q "zonepoint" "$work/timers"; then cat "$work/timers"; fail "the timer is still listed after removal"; fi
if in_root test -e /etc/systemd/system/timers.target.wants/zonepoint.timer; then
  fail "the timer's enable link is left after removal"
fi
echo "is-enabled: $(in_root systemctl is-enabled zonepoint.timer 2>&1 || true)"
if ! in_root test -d /etc/zonepoint; then fail "removal (not purge) took /etc/zonepoint"; fi
echo "== apt purge: /etc/zonepoint gone"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zonepoint >"$work/purge" 2>&1 ||
  { cat "$work/purge"; fail "apt-get purge failed"; }
if in_root test -e /etc/zonepoint; then fail "/etc/zonepoint is left after purge"; fi
in_root dpkg-query -W -f='${Status}\n' zonepoint 2>&1 || true
echo "$release: systemd checks passed"
