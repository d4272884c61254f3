"""The scripts' interpreters and venvs (scripts/lib.sh): CPython 3.9 where it exists, else the newest supported, said
aloud; a venv another interpreter left is made anew."""

import os
import shutil
import stat
import subprocess

import pytest

LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib.sh")

# A stand-in interpreter: answers what lib.sh asks (its version, its own path,
# its identity), makes a "venv" holding a copy of itself, and treats anything
# else (`-c ""`, pip) as a no-op that succeeds.
FAKE_PYTHON = """#!/bin/sh
case "$1 $2" in
    "-m venv") mkdir -p "$3/bin" && cp "$0" "$3/bin/python" ;;
    *version_info*) echo {version} ;;
    *sys.executable*) echo "$0" ;;
    *base_prefix*) echo "/opt/python{version} {version}.0" ;;
esac
"""


@pytest.fixture
def machine(tmp_path):
    """A PATH holding only the given interpreters (and the tools lib.sh runs), with no pyenv."""

    def make(*versions):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        for tool in ("ls", "sort", "tr", "mkdir", "cp", "rm"):
            os.symlink(shutil.which(tool), bin_dir / tool)
        for version in versions:
            path = bin_dir / ("python" + version)
            path.write_text(FAKE_PYTHON.format(version=version))
            path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(bin_dir)

    return make


def lib(bin_dir, command, env=()):
    """Runs a command after sourcing lib.sh, on the given PATH alone."""
    return subprocess.run(
        [shutil.which("bash"), "-c", '. "$0" && ' + command, LIB],
        capture_output=True,
        text=True,
        env={"PATH": bin_dir, "HOME": os.path.dirname(bin_dir), **dict(env)},
        timeout=30,
    )


def pick(bin_dir, python=None):
    """Runs pick_python; returns (exit status, the path it printed, what it said on standard error)."""
    completed = lib(bin_dir, "pick_python", {"PYTHON": os.path.join(bin_dir, python)} if python else {})
    chosen = os.path.basename(completed.stdout.strip()) if completed.stdout.strip() else None
    return completed.returncode, chosen, completed.stderr


@pytest.mark.parametrize(
    "installed, python, status, chosen, said",
    [
        pytest.param(("3.13", "3.9", "3.12"), None, 0, "python3.9", "", id="3.9-first"),
        pytest.param(("3.10", "3.12", "3.11"), None, 0, "python3.12", "using CPython 3.12", id="newest-without-3.9"),
        pytest.param(("3.10",), None, 0, "python3.10", "using CPython 3.10", id="only-3.10"),
        pytest.param(("3.8", "3.14"), None, 1, None, "no supported CPython", id="none-supported"),
        pytest.param(("3.9", "3.11"), "python3.11", 0, "python3.11", "", id="PYTHON-wins"),
        pytest.param(("3.9", "3.8"), "python3.8", 1, None, "PYTHON=", id="PYTHON-unsupported"),
    ],
)
def test_pick_python(machine, installed, python, status, chosen, said):
    result = pick(machine(*installed), python)
    assert result[:2] == (status, chosen)
    if said:
        assert said in result[2]
    else:
        assert result[2] == ""


def test_make_venv_reuses_its_own_and_remakes_another_interpreters(machine, tmp_path):
    bin_dir = machine("3.11", "3.12")
    venv = tmp_path / ".venv-demo"

    def make_with(version):
        result = lib(bin_dir, 'make_venv "$PATH/python%s" "%s"' % (version, venv))
        assert result.returncode == 0, result.stderr
        return result.stderr, lib(bin_dir, "python_version %s" % (venv / "bin" / "python")).stdout.strip()

    assert make_with("3.11") == ("", "3.11")
    (venv / "kept").write_text("")
    assert make_with("3.11") == ("", "3.11")
    assert (venv / "kept").exists()
    said, version = make_with("3.12")
    assert "made from another interpreter" in said and version == "3.12"
    assert not (venv / "kept").exists()
