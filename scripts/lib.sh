# Shared by the project's scripts: finding interpreters and making virtual environments.

# Prints the path of a CPython of the given version (default 3.9): $PYTHON if
# set, else a working pythonX.Y on PATH, else pyenv's newest X.Y.
find_python() {
    local version=${1:-3.9}
    if [ -n "${PYTHON:-}" ] && [ "$version" = "3.9" ]; then
        echo "$PYTHON"
        return 0
    fi
    local candidate
    if candidate=$(command -v "python$version" 2>/dev/null) && "$candidate" -c "" 2>/dev/null; then
        "$candidate" -c "import sys; print(sys.executable)"
        return 0
    fi
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$root"/versions/"$version".* 2>/dev/null | sort -V -r); do
        if [ -x "$candidate/bin/python$version" ]; then
            echo "$candidate/bin/python$version"
            return 0
        fi
    done
    return 1
}

# Makes (or reuses) a virtual environment at $2 for interpreter $1, with the
# package built from this checkout and the given extra pip arguments installed.
make_venv() {
    local python=$1 venv=$2
    shift 2
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
    "$venv/bin/python" -m pip install --quiet "$@"
}
