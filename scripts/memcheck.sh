#!/usr/bin/env bash
# Runs the package, dispatch, discovery and function-type tests under Valgrind's memcheck against a Debug build, and fails on any memory error or definite leak that involves the extension.
#
# PYTHONMALLOC=malloc sends every Python allocation to the C allocator, where
# memcheck sees it. Child interpreters started by the tests are followed too.
# The test files run side by side, one Valgrind job each. No suppressions are
# used: the interpreter's own reports (its "possibly lost" blocks at exit, for
# instance) stay in the logs, and only an error whose stack reaches into the
# extension's library fails the run. Arguments name other test files to run.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

python=$(pick_python) || exit 1
version=$(python_version "$python")
venv="$top/.venv-memcheck-$version"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" memcheck || exit 1
need_venv "$venv" memcheck || exit 1
command -v valgrind >/dev/null || { echo "valgrind is missing: run bash scripts/setup.sh memcheck" >&2; exit 1; }
echo "== CPython $version under $(valgrind --version): $python"
"$venv/bin/python" -m pip install --quiet \
    -Cbuild-dir="$top/build/memcheck" -Ccmake.build-type=Debug "$top" || exit 1

files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/test_package.py tests/test_send_sms.py tests/test_serial_ports.py
                                 tests/test_function_type.py)
# Under Valgrind one thread runs at a time, on its own schedule: a test that
# needs another thread to get in within a time is left out.
timing=(--deselect tests/test_serial_ports.py::test_other_threads_run_during_a_long_probe)
# Everything runs tens of times slower there: a hung test is one still running after 15 minutes.
timing+=(--timeout=900)
logs="$top/build/memcheck/logs"
rm -rf "$logs" && mkdir -p "$logs"

cd "$top"
started=$SECONDS
pids=()
for file in "${files[@]}"; do
    name=$(basename "$file" .py)
    PELLORAN_LEAK_CHECKER=memcheck PYTHONMALLOC=malloc PYTHONDEVMODE=1 valgrind --tool=memcheck --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --num-callers=50 --trace-children=yes --log-file="$logs/$name.%p.log" \
        --trace-children-skip='*/gcc,*/g++,*/c++,*/cc1plus,*/as,*/collect2,*/ld' \
        "$venv/bin/python" -m pytest -p no:cacheprovider -q "${timing[@]}" "$file" >"$logs/$name.pytest" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!files[@]}"; do
    wait "${pids[$i]}"
    status=$?
    name=$(basename "${files[$i]}" .py)
    summary=$(tail -n 1 "$logs/$name.pytest")
    echo "$name: $summary (valgrind status $status)"
    # 99 only says that memcheck reported something somewhere; the logs tell whose it was.
    if [ "$status" -ne 0 ] && [ "$status" -ne 99 ] || ! grep -qE "[0-9]+ passed" <<<"$summary" ||
        grep -qE "[0-9]+ (failed|error)" <<<"$summary"; then
        echo "FAILED: the tests of $name did not all pass; see $logs/$name.pytest"
        failed=1
    fi
done

# One Valgrind error report is the run of lines from a "==PID== <kind>" head to
# the next empty "==PID==" line. Those of the kinds below that name the
# extension's library, or a frame of its code, in their stack count, except
# tracemalloc's own bookkeeping (the traceback it records for an allocation,
# which it keeps where memcheck cannot follow): the leak sweeps trace memory,
# and the allocations they trace happen inside our calls.
awk '
    function close_block() {
        if (counting && block ~ /pelloran[^ ]*\.so|pelloran::|PyInit_pelloran/ && block !~ /traceback_new|tracemalloc_add_trace/) {
            printf "%s\n", block; found = 1
        }
        block = ""; counting = 0
    }
    FNR == 1 { close_block() }
    /^==[0-9]+== ?$/ { close_block(); next }
    /^==[0-9]+== (Invalid (read|write|free)|Mismatched free|Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .* uninitialised|Source and destination overlap|.* definitely lost in loss record)/ {
        counting = 1
    }
    counting { block = block FILENAME ": " $0 "\n" }
    END { close_block(); exit found ? 1 : 0 }
' "$logs"/*.log >"$logs/extension-errors.txt"
errors=$?
processes=$(ls "$logs"/*.log | wc -l)
elsewhere=$(cat "$logs"/*.log | grep -cE "^==[0-9]+== (Invalid (read|write)|Conditional jump|Use of uninitialised|.* definitely lost in loss record)")
echo "memcheck: ${processes} processes checked in $((SECONDS - started)) s; ${elsewhere} error reports in all, logs in $logs"
if [ "$errors" -ne 0 ]; then
    head -n 120 "$logs/extension-errors.txt"
    echo "FAILED: memcheck reported errors in the extension (the first above; all in $logs/extension-errors.txt)"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "memcheck: no error involves the extension"
exit "$failed"
