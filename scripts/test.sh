#!/usr/bin/env bash
# Builds and installs the package into a virtual environment per interpreter and runs the whole test suite on each.
#
# CPython 3.9 is required (PYTHON, else python3.9, else pyenv's 3.9); 3.10 to
# 3.13 are tested too wherever they are installed. PELLORAN_VERSIONS narrows the
# list; arguments go to pytest.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

versions=${PELLORAN_VERSIONS:-"3.9 3.10 3.11 3.12 3.13"}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_version() {
    local version=$1 python=$2 venv="$top/.venv-test-$1"
    echo "== CPython $version: $python"
    make_venv "$python" "$venv" "$top" pytest hypothesis || return 1
    cd "$top" && PYTHONDEVMODE=1 "$venv/bin/python" -m pytest -p no:cacheprovider -q "${@:3}"
}

tested=() missing=() pids=()
for version in $versions; do
    if python=$(find_python "$version"); then
        tested+=("$version")
        run_version "$version" "$python" "$@" >"$logs/$version" 2>&1 &
        pids+=($!)
    elif [ "$version" = 3.9 ]; then
        echo "no CPython 3.9 found: set PYTHON" >&2
        exit 1
    else
        missing+=("$version")
    fi
done

status=0 failed=()
for i in "${!tested[@]}"; do
    if ! wait "${pids[$i]}"; then
        status=1
        failed+=("${tested[$i]}")
    fi
    cat "$logs/${tested[$i]}"
    echo
done

echo "Tested on CPython ${tested[*]}${missing:+; not installed here: ${missing[*]}}"
[ $status -eq 0 ] || echo "FAILED on CPython ${failed[*]}"
exit $status
