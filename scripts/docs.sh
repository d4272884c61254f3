#!/usr/bin/env bash
# Builds the documentation site (docs/, mkdocs.yml) with MkDocs and the Material theme, strictly: a warning (a broken
# link or anchor, a page missing from the navigation) fails the build. The site goes to $1, else to a temporary
# folder that is removed afterwards. The tools come from .venv-docs (scripts/setup.sh docs).
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

venv="$top/.venv-docs"
[ "${PELLORAN_SET_UP:-0}" = 1 ] || bash "$top/scripts/setup.sh" docs || exit 1
need_venv "$venv" docs || exit 1
site=${1:-}
if [ -z "$site" ]; then
    site=$(mktemp -d)
    trap 'rm -rf "$site"' EXIT
fi
# NO_MKDOCS_2_WARNING: Material's banner about MkDocs 2, which setup.sh already keeps out (mkdocs<2). Not --quiet:
# it hides the warnings from the count that --strict fails on, so the log is kept and shown on failure instead.
version=$(sed -n 's/^VERSION = "\(.*\)"$/\1/p' "$top/python/pelloran/_cli/version.py")
[ -n "$version" ] || { echo "docs: no VERSION line in python/pelloran/_cli/version.py"; exit 1; }
log=$(mktemp)
if ! (cd "$top" && PELLORAN_DOCS_FOOTER="pelloran $version" NO_MKDOCS_2_WARNING=1 "$venv/bin/mkdocs" build --strict --site-dir "$site") >"$log" 2>&1; then
    grep -v '^INFO' "$log"
    rm -f "$log"
    echo "docs: FAILED"
    exit 1
fi
rm -f "$log"
echo "docs: built $(find "$site" -name '*.html' | wc -l) pages, no warning"
