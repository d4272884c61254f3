#!/usr/bin/env bash
# The aarch64 wheel as a Raspberry Pi's user meets it, on this machine under emulation: built from the sdist
# (scripts/wheel.sh), installed into a venv of Debian's arm64 CPython in the arm64 root with pip from a folder alone,
# with no compiler, then run under qemu: the public API's tests and the program's send, probe and serve.
#
# The root (scripts/arm64_root.sh, kept in the cache) is entered in a mount
# namespace of this job's own, with the machine's /proc, /dev (pseudo-terminals
# for the simulator) and /sys: the mounts end with the job, whatever ends it,
# and jobs sharing the root do not see each other's. Each run works in a
# folder of its own under the root's /tmp, removed at the end. The wheels of
# the dependencies, the serve extra and pytest come from .wheelhouse-aarch64,
# fetched by scripts/setup.sh emulated. A machine that cannot run aarch64
# programs fails this job: the wheel would otherwise go out untested.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" emulated || exit 1
started=$SECONDS

fail() {
    echo "FAILED: $*"
    exit 1
}

enable_aarch64_emulation || fail "this machine cannot run aarch64 programs, so the aarch64 wheel goes untested"
need_arm64_root emulated || fail "no arm64 root"
house="$top/.wheelhouse-aarch64"
[ -d "$house" ] || fail "$house is missing: run bash scripts/setup.sh emulated"
root=$(arm64_root)
version=$(arm64_python_version) || fail "no python3 in the arm64 root"
job=$(mktemp -d "$root/tmp/pelloran-XXXXXX") || fail "cannot make a folder in the root"
trap 'rm -rf --one-file-system "$job"' EXIT
inside=/tmp/$(basename "$job")

echo "== the aarch64 wheel for CPython $version, from the sdist"
PELLORAN_ARCHES=aarch64 PELLORAN_VERSIONS=$version PELLORAN_DIST="$job/dist" bash "$top/scripts/wheel.sh" \
    >"$job/wheel.log" 2>&1 || { cat "$job/wheel.log"; fail "building the aarch64 wheel"; }
grep "auditwheel show" "$job/wheel.log"

# What the tests need beside the installed package: the tests themselves, and the pytest settings.
cp -r "$top/tests" "$top/pyproject.toml" "$job/" && cp -r "$house" "$job/house" || fail "copying into the root"
find "$job/tests" -name __pycache__ -prune -exec rm -rf {} +

# The public API (serial_ports(), send_sms() with the real driver through simulated modems on pseudo-terminals), then
# the program's send, probe and serve, each once, as processes or in-process as their tests run them.
tests=(
    tests/test_serial_ports.py
    tests/test_end_to_end.py
    "tests/test_cli.py::test_send_through_the_modem[text-argument]"
    tests/test_probe.py::test_table
    "tests/test_serve.py::test_messages_go_out_and_read_back_as_the_outbox_lists_them[sqlite]"
)
script=$(cat <<SH
set -e
cd $inside
python3 -m venv venv
# The user's install: the wheel from dist and its dependencies from a folder, no index, no source build.
venv/bin/pip install --quiet --no-index --only-binary :all: --find-links dist --find-links house pelloran
venv/bin/pip install --quiet --no-index --only-binary :all: --find-links dist --find-links house \
    'pelloran[serve]' pytest pytest-timeout
for compiler in cc c++ gcc g++ clang; do
    if command -v \$compiler >/dev/null; then echo "\$compiler is in the root"; exit 1; fi
done
venv/bin/python - <<'PY'
import platform, sysconfig, pelloran, pelloran.send_sms as module
assert platform.machine() == "aarch64", platform.machine()
assert pelloran.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")), pelloran.__file__
print("platform.machine():", platform.machine(), "| installed:", pelloran.__file__)
print("serial_ports():", module.serial_ports())
PY
venv/bin/pelloran --version
PYTHONDEVMODE=1 venv/bin/python -m pytest -p no:cacheprovider -q ${tests[*]}
SH
)
echo "== in the arm64 root, under qemu"
unshare --mount --propagation private sh -c '
    mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && mount --rbind /sys "$1/sys" &&
    exec chroot "$1" env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 sh -c "$2"' sh "$root" "$script" ||
    fail "the aarch64 wheel under emulation"
echo "emulated: passed in $((SECONDS - started)) s"
