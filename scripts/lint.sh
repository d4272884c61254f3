#!/usr/bin/env bash
# Static checks: ruff's lint and format check over the Python sources (configuration in pyproject.toml), the layout
# of the extension's sources against .clang-format, then clang-tidy over them (configuration in .clang-tidy), against
# each interpreter's headers.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

venv="$top/.venv-lint"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" lint || exit 1
need_venv "$venv" lint || exit 1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
# Both run, so that one report shows every finding; `ruff format` and `ruff check --fix` mend most of them.
for check in "check" "format --check"; do
    if (cd "$top" && "$venv/bin/ruff" $check --quiet .); then
        echo "ruff $check: clean"
    else
        status=1
        echo "ruff $check: FAILED"
    fi
done
if "$venv/bin/clang-format" --dry-run -Werror "$top"/src/pelloran/*.cpp "$top"/src/pelloran/*.h >"$logs/format" 2>&1; then
    echo "clang-format: clean"
else
    status=1
    echo "clang-format: FAILED (fix with: $venv/bin/clang-format -i src/pelloran/*.cpp src/pelloran/*.h)"
    cat "$logs/format"
fi

checked=() pids=()
for version in ${PELLORAN_VERSIONS:-3.9 3.10 3.11 3.12 3.13}; do
    interpreter=$(find_python "$version") || continue
    include=$("$interpreter" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    "$venv/bin/clang-tidy" --quiet "$top"/src/pelloran/*.cpp -- -std=c++17 -I"$include" >"$logs/$version" 2>&1 &
    checked+=("$version") pids+=($!)
done

for i in "${!checked[@]}"; do
    if wait "${pids[$i]}"; then
        echo "clang-tidy against the CPython ${checked[$i]} headers: clean"
    else
        status=1
        echo "clang-tidy against the CPython ${checked[$i]} headers: FAILED"
        grep -v "^\[[0-9]*/[0-9]*\] Processing" "$logs/${checked[$i]}"
    fi
done
exit $status
