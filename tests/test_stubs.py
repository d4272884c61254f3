"""Tests of the installed Python files beside the extension: the type stubs, py.typed and the program module."""

import ast
import filecmp
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "python", "pelloran")
INSTALLED_FILES = (
    ["__init__.pyi", "send_sms.pyi", "py.typed", "cli.py"]
    + [
        os.path.join("simulator", name)
        for name in ("__init__.py", "__main__.py", "codec.py", "engine.py", "modem.py", "scenarios.py")
    ]
    + ["pytest_plugin.py"]
)

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


def stub_exports(path):
    """Names a stub file makes public, by the stub rules: imports count only as `import X as X`."""
    with open(path, encoding="utf-8") as handle:
        tree = ast.parse(handle.read(), path)
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(
                alias.asname
                for alias in node.names
                if alias.asname is not None and alias.asname == alias.name.rpartition(".")[2]
            )
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
    return {name for name in names if not name.startswith("_")}


def public(names):
    return {name for name in names if not (name.startswith("__") and name.endswith("__"))}


@pytest.mark.parametrize(
    "source, expected",
    [
        ("import os\nimport sys as sys\nfrom typing import List\nfrom a.b import C as C, D as E\n", {"sys", "C"}),
        ("X: int\nY = 1\ndef f() -> None: ...\nclass K: ...\n_hidden: int\n", {"X", "Y", "f", "K"}),
    ],
)
def test_stub_exports_follows_the_stub_rules(tmp_path, source, expected):
    path = tmp_path / "sample.pyi"
    path.write_text(source)
    assert stub_exports(str(path)) == expected


@pytest.mark.parametrize(
    "module_name, stub",
    [
        ("pelloran", "__init__.pyi"),
        ("pelloran.send_sms", "send_sms.pyi"),
    ],
)
def test_stubs_name_what_the_modules_bind(fresh, module_name, stub):
    # A fresh interpreter: importing the package alone binds no submodule.
    bound = fresh(
        """
        import importlib
        module = importlib.import_module(%r)
        print(json.dumps(sorted(vars(module))))
    """
        % module_name
    )
    assert stub_exports(os.path.join(SOURCES, stub)) == public(bound)


@pytest.mark.parametrize("name", INSTALLED_FILES)
def test_installed_beside_the_extension(name):
    import pelloran

    installed = os.path.join(pelloran.__path__[0], name)
    assert os.path.isfile(installed), "%s is not installed" % installed
    assert filecmp.cmp(installed, os.path.join(SOURCES, name), shallow=False), "installed %s is stale" % name


def test_extension_stays_the_package():
    import pelloran
    import pelloran.cli
    import pelloran.simulator

    assert not os.path.exists(os.path.join(SOURCES, "__init__.py"))
    assert pelloran.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert pelloran.__path__ == [os.path.join(os.path.dirname(pelloran.__file__), "pelloran")]
    assert pelloran.cli.__file__ == os.path.join(pelloran.__path__[0], "cli.py")
    # A subpackage beside the extension is found through the same __path__.
    assert pelloran.simulator.__file__ == os.path.join(pelloran.__path__[0], "simulator", "__init__.py")


def mypy(*args, cwd, cache):
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache)] + list(args),
        capture_output=True,
        text=True,
        cwd=str(cwd),
        timeout=600,
    )
    return completed.returncode, completed.stdout + completed.stderr


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


@needs_mypy
@pytest.mark.parametrize(
    "target",
    [
        pytest.param([os.path.join("examples", "usage.py")], id="example"),
        # Every module of the package as installed, found through its __path__: the program, the outbox, the
        # simulator, the pytest plugin, the gateway (with aiohttp's and the Prometheus client's own types), the stubs.
        pytest.param(["-p", "pelloran"], id="package"),
    ],
)
def test_strict_typecheck_passes(mypy_cache, target):
    status, output = mypy(*target, cwd=ROOT, cache=mypy_cache)
    assert status == 0, output
    assert re.search(r"^Success: no issues found in \d+ source files?$", output, re.MULTILINE), output


# Each line of code misuses one stubbed name; the pattern matches mypy's complaint
# (optional types read "Optional[str]" or "str | None" depending on the target version).
MISUSE = {
    "send-sms-argument": (
        'pelloran.send_sms.send_sms("+15550100", 7)',
        r'Argument 2 to "send_sms" has incompatible type "int"; expected "str"',
    ),
    "send-sms-result": (
        'name: str = pelloran.send_sms.send_sms("+15550100", "hi")',
        r'expression has type "int", variable has type "str"',
    ),
    "serial-ports-result": (
        "count: int = pelloran.send_sms.serial_ports()",
        r'expression has type "[lL]ist\[str\]", variable has type "int"',
    ),
    "pin": (
        "pin: int = pelloran.send_sms.PIN",
        r'expression has type "(Optional\[str\]|str \| None)", variable has type "int"',
    ),
    "baudrate": ('pelloran.send_sms.BAUDRATE = "fast"', r'expression has type "str", variable has type "int"'),
    "unknown-name": ("pelloran.send_sms.TIMEOUT", r'Module has no attribute "TIMEOUT"'),
}


@pytest.fixture(scope="module")
def misuse_report(tmp_path_factory, mypy_cache):
    """mypy's report on a file whose every line after the import misuses the stubs, keyed by line number."""
    directory = tmp_path_factory.mktemp("misuse")
    lines = ["import pelloran.send_sms"] + [code for code, _ in MISUSE.values()]
    (directory / "misuse.py").write_text("\n".join(lines) + "\n")
    _, output = mypy("misuse.py", cwd=directory, cache=mypy_cache)
    report = {}
    for match in re.finditer(r"^misuse\.py:(\d+): error: (.*)$", output, re.MULTILINE):
        report.setdefault(int(match.group(1)), []).append(match.group(2))
    return report, output


@needs_mypy
@pytest.mark.parametrize("case", list(MISUSE))
def test_stub_types_reject_misuse(misuse_report, case):
    report, output = misuse_report
    line = 2 + list(MISUSE).index(case)
    expected = MISUSE[case][1]
    assert any(re.search(expected, error) for error in report.get(line, [])), output
