#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test suite against it.
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded;
# PYTHONMALLOC=malloc sends every Python allocation through them. Any report
# aborts the process and fails the run.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

python=$(pick_python)
version=$(python_version "$python")
venv="$top/.venv-sanitize-$version"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" sanitizers
need_venv "$venv" sanitizers
echo "== CPython $version with ASan and UBSan: $python"
"$venv/bin/python" -m pip install --quiet \
    -Cbuild-dir="$top/build/sanitize" -Ccmake.build-type=Debug \
    -Ccmake.define.PELLORAN_SANITIZE=ON -Ccmake.define.PELLORAN_WERROR=ON "$top"

cd "$top"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
PYTHONMALLOC=malloc PELLORAN_LEAK_CHECKER=asan \
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONDEVMODE=1 "$venv/bin/python" -m pytest -p no:cacheprovider -q --reruns 1 "$@"
