#!/usr/bin/env bash
# Makes Debian's arm64 root of release $1 (bullseye, bookworm, trixie), or keeps the one an earlier run left in the
# cache: Debian's own aarch64 CPython with its headers, run through qemu-user-static. scripts/wheel.sh builds the
# aarch64 wheels against its headers, and scripts/emulated.sh installs and tests them in it.
#
# debootstrap's first stage unpacks the packages on this machine; the second
# runs their set-up inside the root, as aarch64 programs under qemu (about 4
# minutes). The root holds python3, python3-venv and libpython3-dev (headers
# and sysconfig data) and no compiler. It is made beside its place and moved
# there once whole, with a file naming the recipe it was made from: a root
# from another recipe, or half made, is made anew. One maker at a time (flock):
# test jobs may share the cache. python3:arm64 is never installed on this
# machine through multiarch: it would replace the machine's own python3.
# PELLORAN_DEBIAN_MIRROR chooses the mirror.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

suite=${1:?which Debian release}
root=$(arm64_root "$suite")
mirror=${PELLORAN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=python3,python3-venv,libpython3-dev
recipe="debootstrap --arch=arm64 --variant=minbase --include=$packages $suite"

fail() {
    echo "arm64 root $suite: FAILED: $*" >&2
    exit 1
}

enable_aarch64_emulation || fail "this machine cannot run aarch64 programs"
mkdir -p "$(dirname "$root")" || fail "cannot make the cache folder $(dirname "$root")"
exec 9>"$root.lock"
flock 9 || fail "cannot lock $root.lock"

if [ "$(cat "$root/.pelloran-ready" 2>/dev/null)" = "$recipe" ]; then
    echo "arm64 root $suite: reused $root (Python $(arm64_python_version "$suite"))"
    exit 0
fi
started=$SECONDS
new="$root.new"
# --one-file-system: a folder mounted inside a root left by a killed run stays untouched.
rm -rf --one-file-system "$new" "$root" || fail "cannot remove the old root $root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
debootstrap --arch=arm64 --foreign --variant=minbase --include="$packages" "$suite" "$new" "$mirror" \
    >"$log" 2>&1 || { tail -n 30 "$log"; fail "debootstrap's first stage (from $mirror)"; }
cp /usr/bin/qemu-aarch64-static "$new/usr/bin/" || fail "copying qemu-aarch64-static into the root"
chroot "$new" /debootstrap/debootstrap --second-stage >"$log" 2>&1 ||
    { tail -n 30 "$log"; fail "debootstrap's second stage, under emulation"; }
machine=$(chroot "$new" python3 -c 'import platform; print(platform.machine())') || fail "the root's python3 does not run"
[ "$machine" = aarch64 ] || fail "the root's python3 says it runs on $machine"
echo "$recipe" >"$new/.pelloran-ready"
mv "$new" "$root" || fail "moving the root into place"
echo "arm64 root $suite: made $root in $((SECONDS - started)) s (Python $(arm64_python_version "$suite"))"
