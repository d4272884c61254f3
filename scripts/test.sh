#!/usr/bin/env bash
# Sets up a virtual environment, builds and installs the package, and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

python=$(find_python 3.9) || { echo "no CPython 3.9 found: set PYTHON" >&2; exit 1; }
venv="$top/.venv-test-3.9"
echo "== CPython 3.9: $python"
make_venv "$python" "$venv" "$top" pytest hypothesis
cd "$top"
PYTHONDEVMODE=1 "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
