#!/usr/bin/env bash
# Builds the release files into dist/ and checks them as a publisher and a user would: the sdist, and from it one
# manylinux_2_17 wheel for each of CPython 3.9 to 3.13 that is installed, for x86_64 and aarch64.
#
# 1. The sdist, with the build frontend (`python -m build --sdist`).
# 2. From that sdist, one wheel per interpreter and architecture, side by
#    side; auditwheel repair gives each the manylinux tag, and auditwheel
#    show must report that tag as the one the wheel is consistent with.
# 3. check-wheel-contents on each wheel, twine check over every file.
# 4. Each wheel for this machine goes into a fresh venv of its interpreter,
#    with no compiler on PATH, and sends one message through the simulated
#    modem (python -m pelloran.simulator, from the wheel) with the real driver.
#
# The aarch64 wheels are cross-built with Debian's GCC for aarch64
# (aarch64-linux-gnu-g++) against the headers of Debian's arm64 CPython, in the
# arm64 roots that scripts/arm64_root.sh keeps: one wheel for the version each
# root holds (3.9, 3.11), built by this machine's interpreter of that
# version. glibc_versions.h binds the glibc symbols to versions that 2.17
# has, as on x86_64. scripts/emulated.sh installs each in its root and runs it
# under qemu. PELLORAN_VERSIONS narrows the interpreters, PELLORAN_ARCHES the
# architectures (default on x86_64: x86_64 aarch64), and PELLORAN_DIST names the folder
# the files go to (default: dist/). The tools come from .venv-wheel-tools
# (scripts/setup.sh wheels).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

tools="$top/.venv-wheel-tools"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" wheels || exit 1
need_venv "$tools" wheels || exit 1
machine=$(uname -m)
# aarch64 is cross-built from x86_64 only; elsewhere the machine builds its own.
default_arches=$machine
[ "$machine" != x86_64 ] || default_arches="x86_64 aarch64"
arches=${PELLORAN_ARCHES:-$default_arches}
dist=${PELLORAN_DIST:-$top/dist}
number=+15555550123
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS

fail() {
    echo "FAILED: $*"
    exit 1
}

echo "== sdist"
"$tools/bin/python" -m build --sdist --outdir "$work/sdist" "$top" >"$work/sdist.log" 2>&1 ||
    { cat "$work/sdist.log"; fail "building the sdist"; }
sdists=("$work"/sdist/pelloran-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || fail "expected one sdist, found: ${sdists[*]}"
sdist=${sdists[0]}
echo "$(basename "$sdist"): $(tar -tzf "$sdist" | grep -c -v '/$') files"

# The aarch64 build of the sdist by this machine's interpreter $2 (of version $1), into folder $3, with the target's
# facts taken from the interpreter of the arm64 root that holds that version, asked through qemu.
cross_build() {
    local version=$1 python=$2 raw=$3
    local root=${arm64_roots[$version]} target include
    target=(qemu-aarch64-static -L "$root" "$root/usr/bin/python$version")
    # Debian's pyconfig.h includes <aarch64-linux-gnu/python3.X/pyconfig.h>: a folder holding just that link lets
    # the compiler find it without the root's other headers.
    include="$work/include-aarch64-$version"
    mkdir -p "$include/aarch64-linux-gnu"
    ln -sfn "$root/usr/include/aarch64-linux-gnu/python$version" "$include/aarch64-linux-gnu/python$version"
    local suffix headers
    suffix=$("${target[@]}" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') &&
        headers=$("${target[@]}" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') ||
        fail "asking the arm64 root's python$version for its suffix and headers"
    # Run from its path in the root, the interpreter finds its prefix there: the headers' path includes the root.
    [ -f "$headers/Python.h" ] || fail "no Python.h in $headers"
    # _PYTHON_HOST_PLATFORM gives the wheel its platform, SETUPTOOLS_EXT_SUFFIX the extension its name (both read
    # by scikit-build-core); CMAKE_SYSTEM_NAME makes it a cross build. pip would fetch CMake and Ninja for the target
    # platform, which cannot run here: the tools' CMake and make build instead. --config-settings is spelt out for
    # the pip of older interpreters, which has no -C.
    env _PYTHON_HOST_PLATFORM=linux-aarch64 SETUPTOOLS_EXT_SUFFIX="$suffix" CXX=aarch64-linux-gnu-g++ \
        CMAKE_EXECUTABLE="$tools/bin/cmake" CMAKE_GENERATOR="Unix Makefiles" \
        "$python" -m pip wheel --quiet --no-deps --wheel-dir "$raw" \
        --config-settings=cmake.define.CMAKE_SYSTEM_NAME=Linux \
        --config-settings=cmake.define.CMAKE_SYSTEM_PROCESSOR=aarch64 \
        --config-settings=cmake.define.Python_INCLUDE_DIR="$headers" \
        "--config-settings=cmake.define.CMAKE_CXX_FLAGS=-isystem $include" \
        "$sdist" || fail "building from the sdist for aarch64"
    echo "pelloran$suffix" >"$raw/extension"
}

# Everything one interpreter's wheel goes through, from the build to the message received.
wheel_for() {
    local version=$1 python=$2 arch=$3
    local raw="$work/raw-$version-$arch" venv="$work/venv-$version" simulator="$work/simulator-$version"
    local platform=manylinux_2_17_$arch

    if [ "$arch" = "$machine" ]; then
        "$python" -m pip wheel --quiet --no-deps --wheel-dir "$raw" "$sdist" || fail "building from the sdist"
        "$python" -c 'import sysconfig; print("pelloran" + sysconfig.get_config_var("EXT_SUFFIX"))' >"$raw/extension"
    else
        cross_build "$version" "$python" "$raw"
    fi
    # auditwheel repair names only this machine's platforms; for another architecture it is asked for the best tag
    # it finds, which the checks below hold to the one expected.
    local asked=$platform
    [ "$arch" = "$machine" ] || asked=auto
    PATH="$tools/bin:$PATH" "$tools/bin/auditwheel" repair --plat "$asked" --wheel-dir "$work/wheels" \
        "$raw"/pelloran-*.whl >"$work/repair-$version-$arch.log" 2>&1 || {
        cat "$work/repair-$version-$arch.log"
        # What holds the wheel back: the symbol versions auditwheel found.
        "$tools/bin/auditwheel" show "$raw"/pelloran-*.whl 2>/dev/null
        fail "auditwheel repair to $platform"
    }
    local wheels=("$work"/wheels/pelloran-*-cp"${version/./}"-*"_$arch".whl)
    [ -f "${wheels[0]}" ] || fail "no repaired $arch wheel for CPython $version"
    local wheel=${wheels[0]}
    # auditwheel wraps its report; one line makes it searchable.
    local shown
    shown=$("$tools/bin/auditwheel" show "$wheel" 2>/dev/null | tr -s ' \n' ' ')
    grep -q "consistent with the following platform tag: \"$platform\"" <<<"$shown" ||
        fail "auditwheel show: $shown"
    # The platform part of the name is a dotted set of tags (manylinux2014_x86_64.manylinux_2_17_x86_64).
    local tags
    tags=$(basename "$wheel" .whl)
    tags=${tags##*-}
    [[ ".$tags." == *".$platform."* ]] || fail "wheel not tagged $platform: $(basename "$wheel")"
    echo "$(basename "$wheel"): auditwheel show: consistent with $platform"
    # The wheel holds two top-level entries by design: the extension, which is
    # the package pelloran itself, and the pelloran/ folder beside it that its
    # __path__ names. check-wheel-contents would call that W009 (several
    # top-level entries); told what they are, it checks that they are exactly these two.
    (cd "$work/wheels" && "$tools/bin/check-wheel-contents" --toplevel "$(cat "$raw/extension"),pelloran/" \
        "$(basename "$wheel")") || fail "check-wheel-contents"
    if [ "$arch" != "$machine" ]; then
        echo "$(basename "$wheel"): runs under emulation in scripts/emulated.sh, not here"
        return 0
    fi

    # The user's side: a fresh venv, a PATH that holds the venv and nothing
    # else (so no compiler), and only wheels from the index.
    "$python" -m venv "$venv" || fail "making a venv"
    local compiler
    for compiler in cc c++ gcc g++ clang clang++; do
        ! PATH="$venv/bin" type -P "$compiler" >/dev/null || fail "$compiler is on the user's PATH"
    done
    local user=(env -u CC -u CXX PATH="$venv/bin" PELLORAN_STATE_DIR="$work/state-$version")
    (cd "$work" && "${user[@]}" python -m pip install --quiet --only-binary :all: "$wheel") >"$work/install-$version.log" 2>&1 ||
        { grep -v "^WARNING: Location .* is ignored" "$work/install-$version.log"; fail "installing the wheel"; }
    # Away from the checkout, so nothing there can stand in for the installed files.
    (cd "$work" && "${user[@]}" python - <<'PY') || fail "the installed package's layout"
import importlib.machinery, os, sys, pelloran, pelloran.send_sms as module
here = pelloran.__path__[0]
assert pelloran.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), pelloran.__file__
assert here == os.path.join(os.path.dirname(pelloran.__file__), "pelloran"), here
for name in ("cli.py", "__init__.pyi", "send_sms.pyi", "py.typed", "simulator/__init__.py", "simulator/__main__.py",
             "_cli/commands/simulate.py", "pytest_plugin.py"):
    assert os.path.isfile(os.path.join(here, name)), name
# The wheel's data: the man page and the completions, under the environment's share/.
for name in ("man/man1/pelloran.1", "bash-completion/completions/pelloran", "zsh/site-functions/_pelloran"):
    assert os.path.isfile(os.path.join(sys.prefix, "share", name)), name
assert callable(module.send_sms) and callable(module.serial_ports)
print("installed:", pelloran.__file__)
PY
    (cd "$work" && "${user[@]}" pelloran --version) || fail "pelloran --version"

    # One message through a simulated modem: the simulator prints its device
    # path first, then one JSON line per message it receives.
    local text="wheel check on CPython $version"
    (cd "$work" && exec "${user[@]}" python -m pelloran.simulator --ignore-stdin </dev/null >"$simulator" 2>&1) &
    local sim=$! port="" waited
    for waited in $(seq 50); do
        port=$(head -n 1 "$simulator")
        [ -n "$port" ] && break
        sleep 0.1
    done
    local sent
    sent=$(cd "$work" && timeout 60 "${user[@]}" pelloran send --port "$port" "$number" "$text" 2>&1)
    local status=$?
    for waited in $(seq 50); do
        grep -qF "\"text\": \"$text\"" "$simulator" && break
        sleep 0.1
    done
    kill "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
    [ "$status" -eq 0 ] && [ "$sent" = ENROUTE ] || fail "pelloran send on $port: exit $status, $sent"
    grep -qF "{\"number\": \"$number\", \"text\": \"$text\", " "$simulator" ||
        fail "the simulator received no message; it printed: $(cat "$simulator")"
    echo "sent from a fresh venv through $port: $sent; the simulator received $(tail -n 1 "$simulator")"
}

builds=() pids=()
declare -A arm64_roots=()  # CPython version: the arm64 root that holds it
for arch in $arches; do
    case $arch in
        "$machine") ;;
        aarch64)
            command -v aarch64-linux-gnu-g++ >/dev/null || fail "no aarch64-linux-gnu-g++ (scripts/setup.sh wheels installs it)"
            for suite in $ARM64_SUITES; do
                need_arm64_root wheels "$suite" || fail "no arm64 root for the aarch64 headers"
                arm64_version=$(arm64_python_version "$suite") || fail "no python3 in the arm64 root of $suite"
                arm64_roots[$arm64_version]=$(arm64_root "$suite")
            done
            ;;
        *) fail "cannot build for $arch here (known: $machine aarch64)" ;;
    esac
    for version in ${PELLORAN_VERSIONS:-$SUPPORTED_VERSIONS}; do
        if [ "$arch" != "$machine" ] && [ -z "${arm64_roots[$version]:-}" ]; then
            echo "CPython $version: no Debian release holds it for $arch, no $arch wheel"
            continue
        fi
        python=$(find_python "$version") || { echo "CPython $version: not installed, no $arch wheel"; continue; }
        wheel_for "$version" "$python" "$arch" >"$work/log-$version-$arch" 2>&1 &
        builds+=("$version $arch") pids+=($!)
    done
done
[ ${#builds[@]} -gt 0 ] || fail "no supported interpreter installed"
status=0
for i in "${!builds[@]}"; do
    echo "== CPython ${builds[$i]}"
    wait "${pids[$i]}" || status=1
    cat "$work/log-${builds[$i]/ /-}"
done
[ "$status" -eq 0 ] || fail "a wheel did not pass (above)"

echo "== twine check"
# twine colours its verdicts even into a file; the log keeps the words.
(cd "$work" && COLUMNS=200 "$tools/bin/twine" check --strict sdist/*.tar.gz wheels/*.whl) >"$work/twine.log" 2>&1
twine_status=$?
sed 's/\x1b\[[0-9;]*m//g' "$work/twine.log"
[ "$twine_status" -eq 0 ] || fail "twine check"

mkdir -p "$dist"
rm -f "$dist"/pelloran-*
cp "$sdist" "$work"/wheels/*.whl "$dist/"
echo "== ${dist#"$top"/}/ ($((SECONDS - started)) s)"
(cd "$dist" && ls -l pelloran-* | awk '{ printf "%8d  %s\n", $5, $NF }')
