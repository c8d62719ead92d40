#!/usr/bin/env bash
# Builds the multi-arch container image and proves it: its index and configuration, one run, a
# refused key, podman stop in both modes and the scheduled mode under podman against the mock
# world, and each foreign architecture's files run alone (a chroot holding nothing but them, under
# qemu-user). Everything happens in a container storage of its own, so neither the user's images
# nor a parallel run are touched. Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages podman buildah runc skopeo jq qemu-user-static python3 python3-h2 openssl util-linux

work="$(mktemp -d)"
serve_pid=""
containers=()
cleanup() {
  local name
  for name in "${containers[@]}"; do podman rm -f "$name" >/dev/null 2>&1 || true; done
  [ -z "$serve_pid" ] || kill "$serve_pid" 2>/dev/null || true
  # Only ever this run's own storage: its images and working containers, then its folders.
  if [ "${CONTAINERS_STORAGE_CONF:-}" = "$work/containers/storage.conf" ]; then
    podman rm -af >/dev/null 2>&1 || true
    buildah rm --all >/dev/null 2>&1 || true
    podman rmi -af >/dev/null 2>&1 || true
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
private_container_storage "$work/containers"

# podman on this kind of machine: runc (crun refuses its cgroups) and explicit limits.
PODMAN_RUN=(podman run --pull=never --runtime runc --ulimit nofile=1024:1024 --ulimit nproc=1024:1024
            --network=host)

echo "== build"
archive="$(scripts/image | tail -n1)"
version="$(sed -n 's/^project(zonepoint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
ls -l "$archive"

echo "== index: one manifest per architecture"
skopeo inspect --raw "oci-archive:$archive:zonepoint:$version" >"$work/index.json"
platforms="$(jq -r '.manifests[].platform | .architecture + (if .variant then "/" + .variant else "" end)' \
  "$work/index.json" | sort | xargs)"
echo "$platforms"
if [ "$platforms" != "amd64 arm/v7 arm64/v8" ]; then fail "unexpected platforms: $platforms"; fi
for arch in amd64 arm64 armhf; do
  podman image inspect "localhost/zonepoint:$version-$arch" --format json | jq '.[0].Config' >"$work/config.json"
  if [ "$(jq -r .User "$work/config.json")" != "65532:65532" ]; then
    fail "$arch: runs as $(jq -r .User "$work/config.json")"
  fi
  if [ "$(jq -r .WorkingDir "$work/config.json")" != "/config" ]; then fail "$arch: working directory"; fi
  if [ "$(jq -c .Entrypoint "$work/config.json")" != '["/usr/bin/zonepoint-container"]' ]; then
    fail "$arch: entrypoint $(jq -c .Entrypoint "$work/config.json")"
  fi
  echo "$arch: $(podman image inspect "localhost/zonepoint:$version-$arch" --format '{{.Size}}') bytes," \
       "$(find "build/image/$arch/root" -type f | wc -l) files"
done
if ! podman image exists zonepoint:latest; then fail "no zonepoint:latest"; fi

echo "== what each architecture's files are: trixie's packages, one status record each"
for arch in amd64 arm64 armhf; do
  img="build/image/$arch/root"
  records="$img/var/lib/dpkg/status.d"
  if [ ! -d "$records" ]; then fail "$arch: no $records"; fi
  echo "$arch: $(find "$records" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')"
  for pkg in zonepoint libc6 libcurl4t64 libssl3t64 ca-certificates tzdata tzdata-legacy; do
    if [ ! -f "$records/$pkg" ]; then fail "$arch: no status record for $pkg"; fi
    for field in Package Status Version Architecture Source; do
      if ! grep -q "^$field: ." "$records/$pkg"; then fail "$arch: the record of $pkg has no $field"; fi
    done
  done
  if ! grep -qx 'Version: 2\.41-.*' "$records/libc6"; then fail "$arch: libc6 is not trixie's: $(grep ^Version "$records/libc6")"; fi
  if ! grep -qx "Architecture: $arch" "$records/libcurl4t64"; then fail "$arch: libcurl4t64 is not for $arch"; fi
  if ! grep -qx "Version: $version-1~deb13" "$records/zonepoint"; then fail "$arch: zonepoint is not the trixie build"; fi
  for zone in Europe/Berlin US/Eastern; do  # a zone, and a name kept only for old settings
    if [ ! -f "$img/usr/share/zoneinfo/$zone" ]; then fail "$arch: no time zone $zone"; fi
  done
  # Modes are the files' own, whatever the builder's umask: the image's user enters /config.
  modes="$(stat -c '%a %n' "$img/config" "$img/usr/bin" "$img/etc" "$img/etc/passwd" "$img/usr/bin/zonepoint" |
           sed "s|$img||" | xargs)"
  if [ "$modes" != "755 /config 755 /usr/bin 755 /etc 644 /etc/passwd 755 /usr/bin/zonepoint" ]; then
    fail "$arch: modes $modes"
  fi
done

echo "== mock world"
start_world() {
  rm -rf "$work/state"
  python3 tests/e2e/serve.py --state "$work/state" "$@" &
  serve_pid=$!
  for _ in $(seq 100); do [ -s "$work/state/port" ] && break; sleep 0.1; done
  if [ ! -s "$work/state/port" ]; then fail "the mock world did not start"; fi
  chown 65532:65532 "$work/state/env.json"
  chmod 400 "$work/state/env.json"
  # podman's arguments for a run against it: with its .env (world), or with one of its own (peer).
  peer=(-v "$work/state/ca.pem:/config/ca.pem:ro" -e SSL_CERT_FILE=/config/ca.pem
        -e "HTTPS_PROXY=http://127.0.0.1:$(cat "$work/state/port")")
  world=("${peer[@]}" -v "$work/state/env.json:/config/.env:ro")
}
stop_world() { kill "$serve_pid"; wait "$serve_pid" || true; serve_pid=""; }
stale_left() { jq '[.[][] | select(.type == "A" and .content != "203.0.113.7")] | length' "$work/state/zones.json"; }
requests_to() {  # how many requests for paths matching $1 the mock world has answered
  jq --arg p "$1" '[.[] | select(.path | test($p))] | length' "$work/state/requests.json" 2>/dev/null || echo 0
}
secret="$(sed -n 's/^API_SECRET = "\(.*\)"$/\1/p' tests/e2e/serve.py)"
key="$(sed -n 's/^API_KEY = "\(.*\)"$/\1/p' tests/e2e/serve.py)"
if [ -z "$secret" ] || [ -z "$key" ]; then fail "the mock world's keys are not known"; fi
no_secret_in() {
  if grep -qF -e "$secret" -e "$key" "$@"; then fail "a key was printed"; fi
}
name_for() { echo "zonepoint-test-$1-$$-$RANDOM"; }

echo "== one run"
start_world
"${PODMAN_RUN[@]}" --rm "${world[@]}" zonepoint:latest >"$work/out" 2>"$work/err"
cat "$work/out"
if [ -s "$work/err" ]; then fail "the run wrote to stderr: $(cat "$work/err")"; fi
for line in "UPDATED example.com" "UPDATED home.example.com"; do
  if ! grep -qx "$line" "$work/out"; then fail "no line '$line'"; fi
done
if [ "$(stale_left)" != 0 ]; then fail "stale records left"; fi
no_secret_in "$work/out" "$work/err"

echo "== a wrong key: exit status 1"
jq '.secretapikey = "wrong"' "$work/state/env.json" >"$work/wrong.json"
chown 65532:65532 "$work/wrong.json"
status=0
"${PODMAN_RUN[@]}" --rm "${peer[@]}" -v "$work/wrong.json:/config/.env:ro" zonepoint:latest \
  >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
if [ "$status" -ne 1 ]; then fail "exit status $status, not 1"; fi
if ! grep -q "Invalid API key" "$work/err"; then fail "no 'Invalid API key' in the report"; fi
no_secret_in "$work/out" "$work/err"
stop_world

# podman stop sends SIGTERM, then SIGKILL after the grace period: 137 means the signal was lost.
stop_and_expect() {  # NAME STATUS
  local started status
  started=$(date +%s%N)
  podman stop -t 10 "$1" >/dev/null
  status="$(podman inspect --format '{{.State.ExitCode}}' "$1")"
  echo "podman stop: $(( ($(date +%s%N) - started) / 1000000 )) ms, exit status $status"
  if [ "$status" != "$2" ]; then fail "exit status $status after podman stop, not $2"; fi
}

echo "== podman stop during a run, in both modes"
start_world --stall-address
for mode in once every; do
  name="$(name_for "$mode")"
  containers+=("$name")
  args=()
  expected=143
  if [ "$mode" = every ]; then args=(every 1h); expected=0; fi
  "${PODMAN_RUN[@]}" -d --name "$name" "${world[@]}" zonepoint:latest "${args[@]}" >/dev/null
  for _ in $(seq 300); do [ "$(requests_to '^/$')" -ge 1 ] && break; sleep 0.1; done
  if [ "$(requests_to '^/$')" -lt 1 ]; then fail "$mode: the run did not reach the address service"; fi
  echo "$mode: the run is waiting for the address service"
  stop_and_expect "$name" "$expected"
  podman rm "$name" >/dev/null
  stop_world
  start_world --stall-address
done
stop_world

echo "== scheduled mode: every 2s, the first run failing; then podman stop between runs"
start_world --fail-first 1
name="$(name_for every)"
containers+=("$name")
"${PODMAN_RUN[@]}" -d --name "$name" "${world[@]}" zonepoint:latest every 2s >/dev/null
# Three runs (five retrieves) take about 4 s; at most 20 s are given, by the clock, so that a
# slower schedule shows as fewer runs however busy the machine is.
deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ] && [ "$(requests_to '/retrieve/')" -lt 5 ]; do sleep 0.1; done
podman logs "$name" >"$work/out" 2>"$work/err"
stop_and_expect "$name" 0
cat "$work/out" "$work/err"
if [ "$(grep -c '^SERVER IP: ' "$work/out")" -lt 3 ]; then fail "fewer than three runs"; fi
if ! grep -q "Response failed with status code: 503" "$work/err"; then fail "the first run did not fail"; fi
if ! grep -qx "UPDATED example.com" "$work/out"; then fail "the next run did not update"; fi
if ! grep -qx "example.com is up to date" "$work/out"; then fail "the run after it did not find it done"; fi
no_secret_in "$work/out" "$work/err"
podman rm "$name" >/dev/null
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
  status=0
  python3 - "$jail" "http://127.0.0.1:$(cat "$work/state/port")" >"$work/out" 2>"$work/err" <<'PY' || status=$?
import os, sys
os.chroot(sys.argv[1]); os.chdir("/config"); os.setgroups([]); os.setgid(65532); os.setuid(65532)
os.execve("/qemu", ["/qemu", "/usr/bin/zonepoint"],
          {"HTTPS_PROXY": sys.argv[2], "SSL_CERT_FILE": "/config/ca.pem"})
PY
  cat "$work/out" "$work/err"
  if [ "$status" -ne 0 ]; then fail "$arch: the run ended with status $status"; fi
  if ! grep -qx "UPDATED home.example.com" "$work/out"; then fail "$arch: no update"; fi
  if [ "$(stale_left)" != 0 ]; then fail "$arch: stale records left"; fi
  status=0
  chroot "$jail" /qemu /usr/bin/zonepoint-container every 5x 2>/dev/null || status=$?
  if [ "$status" -ne 2 ]; then fail "$arch: entry point answered $status to a bad interval"; fi
  stop_world
  rm -rf "$jail"
done
echo "image checks passed"
