# Shared by the project's scripts: finding interpreters and making virtual environments.

# The interpreters the package supports, oldest first.
SUPPORTED_VERSIONS="3.9 3.10 3.11 3.12 3.13"

# Prints the X.Y version of interpreter $1.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# Prints the path of a CPython of the given version (default 3.9): $PYTHON if it
# is that version, else a working pythonX.Y on PATH, else pyenv's newest X.Y.
find_python() {
    local version=${1:-3.9}
    if [ -n "${PYTHON:-}" ] && [ "$(python_version "$PYTHON" 2>/dev/null)" = "$version" ]; then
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

# Prints the path of the interpreter the scripts run on: $PYTHON if set, else
# CPython 3.9 (the oldest supported, so what works there works everywhere),
# else the newest supported one found. A fallback is reported on standard
# error, so that the user knows which interpreter was used and why.
pick_python() {
    if [ -n "${PYTHON:-}" ]; then
        local version
        version=$(python_version "$PYTHON") || { echo "PYTHON=$PYTHON does not run" >&2; return 1; }
        case " $SUPPORTED_VERSIONS " in
            *" $version "*) echo "$PYTHON" ;;
            *) echo "PYTHON=$PYTHON is CPython $version; supported: $SUPPORTED_VERSIONS" >&2; return 1 ;;
        esac
        return 0
    fi
    find_python 3.9 && return 0
    local version
    for version in $(tr ' ' '\n' <<<"$SUPPORTED_VERSIONS" | sort -V -r); do
        if find_python "$version"; then
            echo "note: no CPython 3.9 found; using CPython $version instead (set PYTHON to choose)" >&2
            return 0
        fi
    done
    echo "no supported CPython ($SUPPORTED_VERSIONS) found: set PYTHON" >&2
    return 1
}

# Makes a virtual environment at $2 for interpreter $1, or reuses the one there
# if it was made from that same interpreter (a venv left by another one is made
# anew), and installs the given pip arguments into it.
make_venv() {
    local python=$1 venv=$2
    shift 2
    local identity='import sys; print(sys.base_prefix, sys.version)'
    if [ -x "$venv/bin/python" ] && [ "$("$venv/bin/python" -c "$identity" 2>/dev/null)" != "$("$python" -c "$identity")" ]; then
        echo "note: $venv was made from another interpreter; making it anew for $python" >&2
        rm -rf "$venv"
    fi
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv" || return 1
        "$venv/bin/python" -m pip install --quiet --upgrade pip || return 1
    fi
    [ $# -eq 0 ] || "$venv/bin/python" -m pip install --quiet "$@"
}

# Fails with a pointer to the set-up step when the venv at $1 is missing: the
# jobs of the test command install nothing themselves.
need_venv() {
    local venv=$1 job=$2
    [ -x "$venv/bin/python" ] && return 0
    echo "$venv is missing: run bash scripts/setup.sh $job (scripts/test.sh runs it first)" >&2
    return 1
}

# Debian's arm64 roots, one per release whose CPython gets an aarch64 wheel: 11 (bullseye) has 3.9, 12 (bookworm)
# 3.11. scripts/arm64_root.sh makes them (scripts/setup.sh runs it) and they are kept between runs in a cache folder
# outside the checkout: PELLORAN_CACHE, else /var/cache/pelloran. 13 (trixie, 3.13) works the same way but is left
# out: its root takes 20 minutes to make, and its Python runs about five times slower under this qemu (7.2), which
# would take the emulated job past its 8 minutes.
ARM64_SUITES="bullseye bookworm"
arm64_root() {
    echo "${PELLORAN_CACHE:-/var/cache/pelloran}/arm64-$1"
}

# Prints the X.Y version of root $1's python3, read from its link (python3 -> python3.11): no emulation needed.
arm64_python_version() {
    local target
    target=$(readlink "$(arm64_root "$1")/usr/bin/python3") || return 1
    echo "${target#python}"
}

# Makes this machine run aarch64 programs through qemu-user-static, or fails saying why: binfmt_misc mounted, and
# qemu's aarch64 entry (binfmt-support) enabled. Both are kernel state that a reboot clears, so every job that runs
# an aarch64 program calls this first.
enable_aarch64_emulation() {
    local misc=/proc/sys/fs/binfmt_misc
    if [ ! -e "$misc/register" ] && ! mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null; then
        echo "binfmt_misc is not mounted at $misc and cannot be (root, and a kernel or container that allows it, are needed)" >&2
        return 1
    fi
    if ! update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || ! grep -qx enabled "$misc/qemu-aarch64" 2>/dev/null; then
        echo "qemu's aarch64 entry could not be enabled in binfmt_misc (qemu-user-static and binfmt-support needed)" >&2
        return 1
    fi
}

# Fails with a pointer to the set-up step when the arm64 root of release $2 is missing or half made.
need_arm64_root() {
    local root
    root=$(arm64_root "$2")
    [ -f "$root/.pelloran-ready" ] && return 0
    echo "$root is missing: run bash scripts/setup.sh $1 (scripts/test.sh runs it first)" >&2
    return 1
}
