#!/usr/bin/env bash
# Builds and installs the package into a virtual environment per interpreter and runs the whole test suite on each,
# then the same suite against a sanitizer build, a part of it under valgrind's memcheck, the static checks, the
# sdist and manylinux wheels with their checks (scripts/wheel.sh), the aarch64 wheel installed and tested in Debian's
# arm64 CPython under qemu (scripts/emulated.sh), and the documentation site's strict build (scripts/docs.sh).
#
# The suites run on each of CPython 3.9 to 3.13 that is installed; the other
# jobs, and the slow tests, on one interpreter: PYTHON if set, else CPython 3.9,
# else the newest supported one found (said at the start). PELLORAN_VERSIONS
# narrows the suites' interpreters; PELLORAN_QUICK=1 runs the suites alone.
# Everything the jobs need is installed first, in one set-up step
# (scripts/setup.sh). Arguments go to pytest. The jobs run side by side; their
# output is printed job by job as each ends.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

versions=${PELLORAN_VERSIONS:-$SUPPORTED_VERSIONS}
PYTHON=$(pick_python) || exit 1
primary=$(python_version "$PYTHON")
# The job scripts pick the same interpreter, and know that set-up has been done.
export PYTHON PELLORAN_SET_UP=1
echo "== the single-interpreter jobs and the slow tests use CPython $primary: $PYTHON"
setup=(suites)
[ "${PELLORAN_QUICK:-0}" = 1 ] || setup+=(sanitizers memcheck lint wheels emulated docs)
bash "$top/scripts/setup.sh" "${setup[@]}" || { echo "FAILED: set-up (scripts/setup.sh)" >&2; exit 1; }

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

suite() {
    local version=$1 python=$2 venv="$top/.venv-test-$1"
    shift 2
    echo "== CPython $version: $python"
    need_venv "$venv" suites || return 1
    "$venv/bin/python" -m pip install --quiet \
        -Cbuild-dir="$top/build/test-$version" -Ccmake.define.PELLORAN_WERROR=ON "$top" || return 1
    # The slow soaks run once, in the run of the single-interpreter jobs' interpreter.
    local slow=0
    [ "$version" = "$primary" ] && slow=1
    # A test that fails is run once more, and the rerun is reported ("R" and "N rerun"): the last full runs on a busy
    # machine still met tests that fail one run in several there; each is named in docs/development.md, to be mended.
    cd "$top" && PELLORAN_SLOW=$slow PYTHONDEVMODE=1 "$venv/bin/python" -m pytest -p no:cacheprovider -q --reruns 1 "$@"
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
    else
        missing+=("$version")
    fi
done
[ ${#jobs[@]} -gt 0 ] || { echo "none of CPython $versions is installed" >&2; exit 1; }
if [ "${PELLORAN_QUICK:-0}" != 1 ]; then
    start "sanitizers" bash "$top/scripts/sanitize.sh" "$@"
    start "memcheck" bash "$top/scripts/memcheck.sh"
    start "static checks" bash "$top/scripts/lint.sh"
    start "wheels" bash "$top/scripts/wheel.sh"
    start "aarch64 under emulation" bash "$top/scripts/emulated.sh"
    start "docs" bash "$top/scripts/docs.sh"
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
