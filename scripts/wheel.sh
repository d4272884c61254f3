#!/usr/bin/env bash
# Builds the release files into dist/ and checks them as a publisher and a user would: the sdist, and from it one
# manylinux_2_17 x86_64 wheel for each of CPython 3.9 to 3.13 that is installed.
#
# 1. The sdist, with the build frontend (`python -m build --sdist`).
# 2. From that sdist, one wheel per interpreter, side by side; auditwheel
#    repair gives each the manylinux tag, and auditwheel show must report
#    that tag as the one the wheel is consistent with.
# 3. check-wheel-contents on each wheel, twine check over every file.
# 4. Each wheel goes into a fresh venv of its interpreter, with no compiler on
#    PATH, and sends one message through the simulated modem
#    (python -m pelloran.simulator, from the wheel) with the real driver.
# PELLORAN_VERSIONS narrows the interpreters. The tools come from
# .venv-wheel-tools (scripts/setup.sh wheels).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

tools="$top/.venv-wheel-tools"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" wheels || exit 1
need_venv "$tools" wheels || exit 1
platform=manylinux_2_17_x86_64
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

# Everything one interpreter's wheel goes through, from the build to the message received.
wheel_for() {
    local version=$1 python=$2
    local raw="$work/raw-$version" venv="$work/venv-$version" simulator="$work/simulator-$version"

    "$python" -m pip wheel --quiet --no-deps --wheel-dir "$raw" "$sdist" || fail "building from the sdist"
    PATH="$tools/bin:$PATH" "$tools/bin/auditwheel" repair --plat "$platform" --wheel-dir "$work/wheels" \
        "$raw"/pelloran-*.whl >"$work/repair-$version.log" 2>&1 || {
        cat "$work/repair-$version.log"
        # What holds the wheel back: the symbol versions auditwheel found.
        "$tools/bin/auditwheel" show "$raw"/pelloran-*.whl 2>/dev/null
        fail "auditwheel repair to $platform"
    }
    local wheels=("$work"/wheels/pelloran-*-cp"${version/./}"-*.whl)
    [ -f "${wheels[0]}" ] || fail "no repaired wheel for CPython $version"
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
    local extension
    extension=$("$python" -c 'import sysconfig; print("pelloran" + sysconfig.get_config_var("EXT_SUFFIX"))')
    (cd "$work/wheels" && "$tools/bin/check-wheel-contents" --toplevel "$extension,pelloran/" "$(basename "$wheel")") ||
        fail "check-wheel-contents"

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

versions=() pids=()
for version in ${PELLORAN_VERSIONS:-$SUPPORTED_VERSIONS}; do
    python=$(find_python "$version") || { echo "CPython $version: not installed, no wheel"; continue; }
    wheel_for "$version" "$python" >"$work/log-$version" 2>&1 &
    versions+=("$version") pids+=($!)
done
[ ${#versions[@]} -gt 0 ] || fail "no supported interpreter installed"
status=0
for i in "${!versions[@]}"; do
    echo "== CPython ${versions[$i]}"
    wait "${pids[$i]}" || status=1
    cat "$work/log-${versions[$i]}"
done
[ "$status" -eq 0 ] || fail "a wheel did not pass (above)"

echo "== twine check"
# twine colours its verdicts even into a file; the log keeps the words.
(cd "$work" && COLUMNS=200 "$tools/bin/twine" check --strict sdist/*.tar.gz wheels/*.whl) >"$work/twine.log" 2>&1
twine_status=$?
sed 's/\x1b\[[0-9;]*m//g' "$work/twine.log"
[ "$twine_status" -eq 0 ] || fail "twine check"

mkdir -p "$top/dist"
rm -f "$top"/dist/pelloran-*
cp "$sdist" "$work"/wheels/*.whl "$top/dist/"
echo "== dist/ ($((SECONDS - started)) s)"
(cd "$top/dist" && ls -l pelloran-* | awk '{ printf "%8d  %s\n", $5, $NF }')
