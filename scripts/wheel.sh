#!/usr/bin/env bash
# Builds the wheel into dist/ and smoke-tests it in a fresh virtual environment.
#
# CPython 3.9 by default (PYTHON, else python3.9, else pyenv's 3.9); a version
# as the first argument picks another. The build runs in a build directory of
# its own, so it never shares one with a concurrent build.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

version=${1:-3.9}
python=$(find_python "$version") || { echo "no CPython $version found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== building the wheel with $python"
cd "$top"
"$python" -m pip wheel . -w "$work/out" --no-deps --quiet --config-settings=build-dir="$work/build"
wheels=("$work"/out/pelloran-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "expected one pelloran wheel, found: ${wheels[*]}" >&2; exit 1; }
wheel=$(basename "${wheels[0]}")
mkdir -p "$top/dist"
cp "${wheels[0]}" "$top/dist/$wheel"
echo "$wheel:"
"$python" -m zipfile -l "$top/dist/$wheel"

echo "== installing it into a fresh virtual environment"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet "$top/dist/$wheel"

echo "== smoke test"
# Away from the checkout, so nothing there can stand in for the installed files.
cd "$work"
"$work/venv/bin/python" -c "import pelloran.send_sms"
"$work/venv/bin/python" - <<'PY'
import importlib.machinery, os, pelloran, pelloran.send_sms as module
here = pelloran.__path__[0]
assert pelloran.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), pelloran.__file__
assert here == os.path.join(os.path.dirname(pelloran.__file__), "pelloran"), here
for name in ("cli.py", "__init__.pyi", "send_sms.pyi", "py.typed", "simulator/__init__.py", "simulator/__main__.py"):
    assert os.path.isfile(os.path.join(here, name)), name
assert callable(module.send_sms) and callable(module.serial_ports)
assert (module.BAUDRATE, module.PIN) == (115200, None)
print("package:", pelloran.__file__)
PY
"$work/venv/bin/pelloran" --help
"$work/venv/bin/pelloran" send --help >/dev/null
"$work/venv/bin/python" -m pelloran.cli ports --help >/dev/null
"$work/venv/bin/python" -m pelloran.simulator --help >/dev/null
set +e
"$work/venv/bin/pelloran" send --port "$work/no-such-port" 123 text 2>"$work/stderr"
status=$?
set -e
[ "$status" -eq 1 ] && [ "$(wc -l <"$work/stderr")" -eq 1 ] || {
    echo "send to a missing port: exit $status, stderr:" >&2; cat "$work/stderr" >&2; exit 1; }
echo "send to a missing port: exit 1, $(cat "$work/stderr")"
echo "wheel OK: dist/$wheel"
