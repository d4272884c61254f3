#!/usr/bin/env bash
# The aarch64 wheels as a Raspberry Pi's user meets them, on this machine under emulation: built from the sdist
# (scripts/wheel.sh), each installed into a venv of Debian's arm64 CPython in the arm64 root that holds its version
# (3.9 in Debian 11, 3.11 in 12) with pip from a folder alone, with no compiler, then run under qemu:
# the public API's tests and the program's send, probe and serve.
#
# Each root (scripts/arm64_root.sh, kept in the cache) is entered in a mount
# namespace of this job's own, with the machine's /proc, /dev (pseudo-terminals
# for the simulator) and /sys: the mounts end with the job, whatever ends it,
# and jobs sharing a root do not see each other's. Each run works in a folder
# of its own under the root's /tmp, removed at the end; the roots are tested
# side by side. The wheels of the dependencies, the serve extra and pytest
# come from .wheelhouse-aarch64, fetched by scripts/setup.sh emulated. A
# machine that cannot run aarch64 programs fails this job: the wheels would
# otherwise go out untested.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" emulated || exit 1
started=$SECONDS

fail() {
    echo "FAILED: $*"
    exit 1
}

enable_aarch64_emulation || fail "this machine cannot run aarch64 programs, so the aarch64 wheels go untested"
house="$top/.wheelhouse-aarch64"
[ -d "$house" ] || fail "$house is missing: run bash scripts/setup.sh emulated"
suites=() versions=() jobs=()
trap 'for job in ${jobs[@]+"${jobs[@]}"}; do rm -rf --one-file-system "$job"; done' EXIT
for suite in $ARM64_SUITES; do
    need_arm64_root emulated "$suite" || fail "no arm64 root of $suite"
    version=$(arm64_python_version "$suite") || fail "no python3 in the arm64 root of $suite"
    job=$(mktemp -d "$(arm64_root "$suite")/tmp/pelloran-XXXXXX") || fail "cannot make a folder in the root of $suite"
    suites+=("$suite") versions+=("$version") jobs+=("$job")
done

echo "== the aarch64 wheels for CPython ${versions[*]}, from the sdist"
PELLORAN_ARCHES=aarch64 PELLORAN_VERSIONS="${versions[*]}" PELLORAN_DIST="${jobs[0]}/dist" \
    bash "$top/scripts/wheel.sh" >"${jobs[0]}/wheel.log" 2>&1 || { cat "${jobs[0]}/wheel.log"; fail "building the aarch64 wheels"; }
grep "auditwheel show" "${jobs[0]}/wheel.log"

# The public API (serial_ports(), send_sms() with the real driver through simulated modems on pseudo-terminals), then
# the program's send, probe and serve, each once, as processes or in-process as their tests run them.
tests=(
    tests/test_serial_ports.py
    tests/test_end_to_end.py
    "tests/test_cli.py::test_send_through_the_modem[text-argument]"
    tests/test_probe.py::test_table
    "tests/test_serve.py::test_messages_go_out_and_read_back_as_the_outbox_lists_them[sqlite]"
)

# Installs and tests the wheel in the root of suites[$1], under qemu.
in_root() {
    local i=$1 job=${jobs[$1]}
    local root inside script
    root=$(arm64_root "${suites[$i]}")
    inside=/tmp/$(basename "$job")
    # What the tests need beside the installed package: the tests themselves, and the pytest settings.
    [ "$i" = 0 ] || cp -r "${jobs[0]}/dist" "$job/" || return 1
    cp -r "$top/tests" "$top/pyproject.toml" "$job/" && cp -r "$house" "$job/house" || return 1
    find "$job/tests" -name __pycache__ -prune -exec rm -rf {} +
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
    local started=$SECONDS
    unshare --mount --propagation private sh -c '
        mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && mount --rbind /sys "$1/sys" &&
        exec chroot "$1" env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 sh -c "$2"' sh "$root" "$script" || return 1
    echo "CPython ${versions[$i]} in Debian ${suites[$i]}: passed in $((SECONDS - started)) s"
}

pids=()
for i in "${!suites[@]}"; do
    in_root "$i" >"${jobs[$i]}/run.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!suites[@]}"; do
    echo "== CPython ${versions[$i]} in Debian ${suites[$i]}'s arm64 root, under qemu"
    wait "${pids[$i]}" || status=1
    cat "${jobs[$i]}/run.log"
done
[ "$status" = 0 ] || fail "an aarch64 wheel under emulation (above)"
echo "emulated: passed in $((SECONDS - started)) s"
