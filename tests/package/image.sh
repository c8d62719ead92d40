#!/usr/bin/env bash
# Builds the multi-arch container image and proves it: its index and configuration, one run and
# the scheduled mode under podman against the mock world, and each foreign architecture's files
# run alone (a chroot holding nothing but them, under qemu-user). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages podman buildah runc skopeo jq qemu-user-static python3 python3-h2 openssl util-linux

# podman on this kind of machine: runc (crun refuses its cgroups) and explicit limits.
PODMAN_RUN=(podman run --pull=never --runtime runc --ulimit nofile=1024:1024 --ulimit nproc=1024:1024
            --network=host)
work="$(mktemp -d)"
serve_pid=""
cleanup() {
  podman rm -f zonepoint-every-test >/dev/null 2>&1 || true
  [ -z "$serve_pid" ] || kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build"
archive="$(scripts/image | tail -n1)"
version="$(sed -n 's/^project(zonepoint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
ls -l "$archive"

echo "== index: one manifest per architecture"
platforms="$(skopeo inspect --raw "oci-archive:$archive:zonepoint:$version" |
  jq -r '.manifests[].platform | .architecture + (if .variant then "/" + .variant else "" end)' | sort | xargs)"
echo "$platforms"
[ "$platforms" = "amd64 arm/v7 arm64/v8" ] || { echo "unexpected platforms"; exit 1; }
for arch in amd64 arm64 armhf; do
  config="$(podman image inspect "localhost/zonepoint:$version-$arch" --format json | jq '.[0].Config')"
  [ "$(jq -r .User <<<"$config")" = "65532:65532" ] || { echo "$arch: runs as $(jq -r .User <<<"$config")"; exit 1; }
  [ "$(jq -r .WorkingDir <<<"$config")" = "/config" ] || { echo "$arch: working directory"; exit 1; }
  [ "$(jq -c .Entrypoint <<<"$config")" = '["/usr/bin/zonepoint-container"]' ] || { echo "$arch: entrypoint"; exit 1; }
  echo "$arch: $(podman image inspect "localhost/zonepoint:$version-$arch" --format '{{.Size}}') bytes," \
       "$(find "build/image/$arch/root" -type f | wc -l) files"
done
podman image exists zonepoint:latest

echo "== mock world"
start_world() {
  rm -rf "$work/state"
  python3 tests/e2e/serve.py --state "$work/state" "$@" &
  serve_pid=$!
  for _ in $(seq 100); do [ -s "$work/state/port" ] && break; sleep 0.1; done
  [ -s "$work/state/port" ] || { echo "the mock world did not start"; exit 1; }
  chown 65532:65532 "$work/state/env.json"
  chmod 400 "$work/state/env.json"
}
stop_world() { kill "$serve_pid"; wait "$serve_pid" || true; serve_pid=""; }
stale_left() { jq '[.[][] | select(.type == "A" and .content != "203.0.113.7")] | length' "$work/state/zones.json"; }
run_args() {
  echo -v "$work/state/env.json:/config/.env:ro" -v "$work/state/ca.pem:/config/ca.pem:ro" \
    -e "HTTPS_PROXY=http://127.0.0.1:$(cat "$work/state/port")" -e SSL_CERT_FILE=/config/ca.pem
}

echo "== one run"
start_world
# shellcheck disable=SC2046
"${PODMAN_RUN[@]}" --rm $(run_args) zonepoint:latest >"$work/out" 2>"$work/err"
cat "$work/out"
[ ! -s "$work/err" ] || { cat "$work/err"; exit 1; }
grep -qx "UPDATED example.com" "$work/out" && grep -qx "UPDATED home.example.com" "$work/out"
[ "$(stale_left)" = 0 ] || { echo "stale records left"; exit 1; }
! grep -q "sk1_serve_secret" "$work/out" "$work/err"

echo "== a wrong key: exit status 1"
jq '.secretapikey = "wrong"' "$work/state/env.json" >"$work/wrong.json"
chown 65532:65532 "$work/wrong.json"
set +e
"${PODMAN_RUN[@]}" --rm -v "$work/wrong.json:/config/.env:ro" -v "$work/state/ca.pem:/config/ca.pem:ro" \
  -e "HTTPS_PROXY=http://127.0.0.1:$(cat "$work/state/port")" -e SSL_CERT_FILE=/config/ca.pem \
  zonepoint:latest >/dev/null 2>"$work/err"
status=$?
set -e
cat "$work/err"
[ "$status" -eq 1 ] && grep -q "Invalid API key" "$work/err"
stop_world

echo "== scheduled mode: every 2s, the first run failing"
start_world --fail-first 1
# shellcheck disable=SC2046
"${PODMAN_RUN[@]}" -d --name zonepoint-every-test $(run_args) zonepoint:latest every 2s >/dev/null
for _ in $(seq 150); do
  [ "$(jq '[.[] | select(.path | test("/retrieve/"))] | length' "$work/state/requests.json" 2>/dev/null || echo 0)" -ge 5 ] && break
  sleep 0.1
done
podman logs zonepoint-every-test >"$work/out" 2>"$work/err"
stopped_at=$(date +%s%N)
podman stop -t 20 zonepoint-every-test >/dev/null
echo "stopped in $(( ($(date +%s%N) - stopped_at) / 1000000 )) ms, exit status $(podman inspect --format '{{.State.ExitCode}}' zonepoint-every-test)"
[ "$(podman inspect --format '{{.State.ExitCode}}' zonepoint-every-test)" = 0 ]
cat "$work/out" "$work/err"
[ "$(grep -c '^SERVER IP: ' "$work/out")" -ge 3 ] || { echo "fewer than three runs"; exit 1; }
grep -q "Response failed with status code: 503" "$work/err"  # the first run failed...
grep -qx "UPDATED example.com" "$work/out"                  # ...and the next one worked
grep -qx "example.com is up to date" "$work/out"            # ...and the one after found it done
podman rm zonepoint-every-test >/dev/null
stop_world

echo "== each foreign architecture's files alone, under qemu-user"
for arch in arm64 armhf; do
  start_world
  jail="$work/jail-$arch"
  cp -a "build/image/$arch/root" "$jail"
  cp "$(command -v "${QEMU[$arch]}")" "$jail/qemu"
  cp "$work/state/ca.pem" "$jail/config/ca.pem"
  install -o 65532 -g 65532 -m 400 "$work/state/env.json" "$jail/config/.env"
  # chroot(1) would leave the run in /, not in /config where .env is.
  python3 - "$jail" "http://127.0.0.1:$(cat "$work/state/port")" >"$work/out" <<'PY'
import os, sys
os.chroot(sys.argv[1]); os.chdir("/config"); os.setgroups([]); os.setgid(65532); os.setuid(65532)
os.execve("/qemu", ["/qemu", "/usr/bin/zonepoint"],
          {"HTTPS_PROXY": sys.argv[2], "SSL_CERT_FILE": "/config/ca.pem"})
PY
  cat "$work/out"
  grep -qx "UPDATED home.example.com" "$work/out"
  [ "$(stale_left)" = 0 ] || { echo "$arch: stale records left"; exit 1; }
  set +e
  chroot "$jail" /qemu /usr/bin/zonepoint-container every 5x 2>/dev/null
  status=$?
  set -e
  [ "$status" -eq 2 ] || { echo "$arch: entry point answered $status to a bad interval"; exit 1; }
  stop_world
  rm -rf "$jail"
done
echo "image checks passed"
