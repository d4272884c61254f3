#!/usr/bin/env bash
# Sets up a virtual environment with the package and sends one message through a simulated modem with the real driver.
# Arguments (optional): NUMBER TEXT.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

python=$(find_python 3.9) || { echo "no CPython 3.9 found: set PYTHON" >&2; exit 1; }
venv="$top/.venv-demo-3.9"
make_venv "$python" "$venv" "$top"
"$venv/bin/python" "$top/tools/demo.py" "$@"
