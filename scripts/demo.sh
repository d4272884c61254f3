#!/usr/bin/env bash
# Sets up a virtual environment with the package and sends one message through a simulated modem with the real driver.
# Arguments (optional): NUMBER TEXT; --stick probes a simulated USB modem stick and sends through it twice.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

python=$(pick_python)
version=$(python_version "$python")
echo "== CPython $version: $python"
# Named by the version actually used, so that a venv of another interpreter is never taken for this one.
venv="$top/.venv-demo-$version"
make_venv "$python" "$venv" "$top"
"$venv/bin/python" "$top/tools/demo.py" "$@"
