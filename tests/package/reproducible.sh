#!/usr/bin/env bash
# The same commit gives the same bytes: builds it again in a second clone, at another path, checked
# out under umask 077, later and in another time zone, and checks that each package, the container
# entry point beside it and the image index come out bit-identical to this clone's, and that no
# binary names a build folder. Needs root.
#   tests/package/reproducible.sh [--reuse] [RELEASE/ARCH...]   (default: trixie/armhf)
# --reuse compares with this clone's packages and image as they are (CI builds them from this
# commit in its earlier steps); without it they are built here first.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
ensure_packages git skopeo jq

reuse=0
if [ "${1:-}" = --reuse ]; then reuse=1; shift; fi
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(trixie/armhf)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  fail "uncommitted changes: the second clone would build another source"
fi
work="$(mktemp -d /var/tmp/zonepoint-again.XXXXXX)"
trap 'rm -rf --one-file-system "$work"' EXIT
private_container_storage "$work/containers"
if ! (umask 077; git clone --quiet "$ROOT" "$work/elsewhere" &&
      git -C "$work/elsewhere" checkout --quiet "$(git rev-parse HEAD)"); then
  fail "cannot clone $ROOT a second time"
fi
again() {
  (
    cd "$work/elsewhere" || exit 1
    umask 077
    TZ=Pacific/Kiritimati "$@"
  )
}

index_digest() {
  skopeo inspect --raw "oci-archive:$1:zonepoint:$(sed -n 's/^project(zonepoint VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" |
    sha256sum | cut -d' ' -f1
}
same() {  # LABEL FILE-HERE FILE-THERE
  local here there
  here="$(sha256sum <"$2" | cut -d' ' -f1)"
  there="$(sha256sum <"$3" | cut -d' ' -f1)"
  echo "$1: $here  $there"
  if [ "$here" != "$there" ]; then fail "$1 differs between the two clones"; fi
}
# The folders of the build roots (/src, /build) and of both clones.
no_build_path() {
  if grep -aqE -e "(^|[^.a-z])/(src|build)/" -e "$ROOT" -e "$work" "$1"; then
    fail "$1 names a build folder: $(strings -a "$1" | grep -E -e '(^|[^.a-z])/(src|build)/' -e "$ROOT" -e "$work" | head -n3)"
  fi
}

for target in "${targets[@]}"; do
  release="${target%/*}" arch="${target#*/}"
  if [ "$reuse" = 0 ]; then scripts/package "$arch" "$release" >/dev/null; fi
  there="$(again scripts/package "$arch" "$release" | tail -n1)"
  here="build/packages/$(basename "$there")"
  [ -f "$here" ] || fail "no $here to compare with"
  same "$(basename "$here")" "$here" "$there"
  same "$(basename "${here%.deb}.container")" "${here%.deb}.container" "${there%.deb}.container"
  mkdir "$work/unpacked"
  dpkg-deb -x "$here" "$work/unpacked"
  no_build_path "$work/unpacked/usr/bin/zonepoint"
  no_build_path "${here%.deb}.container"
  rm -rf "$work/unpacked"
done

echo "== the image"
if [ "$reuse" = 0 ]; then scripts/image >/dev/null; fi
here="$(find build/image -maxdepth 1 -name '*.oci.tar' | sort | head -n1)"
[ -f "$here" ] || fail "no image archive to compare with"
there="$(again scripts/image 2>/dev/null | tail -n1)"
digest_here="$(index_digest "$here")" digest_there="$(index_digest "$there")"
echo "image index: sha256:$digest_here  sha256:$digest_there"
if [ "$digest_here" != "$digest_there" ]; then fail "the image index differs between the two clones"; fi
echo "reproducible: ${targets[*]} and the image"
