#!/usr/bin/env bash
# Builds and installs the package into a virtual environment per interpreter and runs the whole test suite on each,
# then the same suite against a sanitizer build, a part of it under valgrind's memcheck, the static checks, and a
# smoke test of the wheel in a fresh environment.
#
# CPython 3.9 is required (PYTHON, else python3.9, else pyenv's 3.9); 3.10 to
# 3.13 are tested too wherever they are installed. PELLORAN_VERSIONS narrows the
# interpreters; PELLORAN_QUICK=1 runs the suites alone.
# Arguments go to pytest. The jobs run side by side; their output is printed
# job by job as each ends.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

versions=${PELLORAN_VERSIONS:-"3.9 3.10 3.11 3.12 3.13"}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

suite() {
    local version=$1 python=$2 venv="$top/.venv-test-$1"
    shift 2
    echo "== CPython $version: $python"
    make_venv "$python" "$venv" pytest hypothesis mypy || return 1
    "$venv/bin/python" -m pip install --quiet \
        -Cbuild-dir="$top/build/test-$version" -Ccmake.define.PELLORAN_WERROR=ON "$top" || return 1
    # The slow soaks run once, in the CPython 3.9 run.
    local slow=0
    [ "$version" = 3.9 ] && slow=1
    cd "$top" && PELLORAN_SLOW=$slow PYTHONDEVMODE=1 "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@"
}

jobs=() pids=() missing=()
start() {
    local name=$1
    shift
    "$@" >"$logs/$name" 2>&1 &
    jobs+=("$name") pids+=($!)
}

for version in $versions; do
    if python=$(find_python "$version"); then
        start "CPython $version" suite "$version" "$python" "$@"
    elif [ "$version" = 3.9 ]; then
        echo "no CPython 3.9 found: set PYTHON" >&2
        exit 1
    else
        missing+=("$version")
    fi
done
if [ "${PELLORAN_QUICK:-0}" != 1 ]; then
    start "sanitizers" bash "$top/scripts/sanitize.sh" "$@"
    start "memcheck" bash "$top/scripts/memcheck.sh"
    start "static checks" bash "$top/scripts/lint.sh"
    start "wheel" bash "$top/scripts/wheel.sh"
fi

failed=()
for i in "${!jobs[@]}"; do
    wait "${pids[$i]}" || failed+=("${jobs[$i]}")
    grep -v "^WARNING: Location .* is ignored" "$logs/${jobs[$i]}"
    echo
done

echo "Ran: ${jobs[*]/%/;}${missing:+ not installed here: CPython ${missing[*]}}"
[ ${#failed[@]} -eq 0 ] || echo "FAILED: ${failed[*]}"
# One closing line over every pytest run above.
cat "$logs"/* | awk '
    /^(=+ )?[0-9]+ (passed|failed|skipped|errors?)[ ,]/ {
        for (i = 1; i < NF; i++) {
            count = $i + 0; word = $(i + 1); sub(/[,=]$/, "", word)
            if (word == "passed") passed += count
            else if (word == "failed" || word == "error" || word == "errors") failed += count
            else if (word == "skipped") skipped += count
        }
    }
    END { printf "Total: %d passed, %d failed, %d skipped\n", passed, failed, skipped }'
[ ${#failed[@]} -eq 0 ]
