"""The documentation against the code: crontab lines cron reads right, the units and rule as shipped, status tables."""

import os
import re
import shlex

import pytest

from pelloran import cli
from pelloran._cli import monitoring_check, status

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(TOP, "docs")
# A crontab entry: five time fields (or @reboot, @daily...) and a command.
CRON_LINE = re.compile(
    r"^(?:@(?:reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)\s+|(?:[\d*/,-]+\s+){5})(?P<command>\S.*)$"
)


def read(*parts):
    with open(os.path.join(TOP, *parts), encoding="utf-8") as stream:
        return stream.read()


def pages():
    return sorted(name for name in os.listdir(DOCS) if name.endswith(".md"))


def code_blocks(text, language=None):
    """The fenced blocks of a page, with the given language (or any)."""
    pattern = r"^```%s\n(.*?)^```" % (re.escape(language) if language else r"\w*")
    return re.findall(pattern, text, re.MULTILINE | re.DOTALL)


def crontab_lines():
    found = []
    for name in pages():
        for block in code_blocks(read("docs", name)):
            for line in block.splitlines():
                match = CRON_LINE.match(line)
                if match:
                    found.append((name, match.group("command")))
    return found


def commands(line):
    """The simple commands of a shell line, split at |, &&, || and ; outside quotes."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    found, words = [], []
    for token in lexer:
        if token in ("|", "&&", "||", ";"):
            found.append(words)
            words = []
        else:
            words.append(token)
    return found + [words]


def parse(arguments):
    """Parses a pelloran command line with the program's own parser; wrong usage raises."""
    parser, _ = cli._parser(cli._chosen(arguments))
    return parser.parse_args(arguments)


def test_the_crontab_lines_are_read_by_cron_as_meant():
    lines = crontab_lines()
    assert lines, "the service page shows a crontab"
    for name, command in lines:
        # cron turns an unescaped % into a new line and feeds the rest to standard input.
        assert not re.search(r"(?<!\\)%", command), "%s: unescaped %% in %r" % (name, command)
        ours = [words for words in commands(command) if words and os.path.basename(words[0]) == "pelloran"]
        assert ours, command
        for words in ours:
            assert words[0] == "/usr/local/bin/pelloran", "cron's PATH is short: the full path, please"
            parse(words[1:])


def test_the_units_shown_are_the_units_shipped():
    shipped = set()
    for name in os.listdir(os.path.join(TOP, "contrib", "systemd")):
        shipped.update(line.strip() for line in read("contrib", "systemd", name).splitlines())
    shown = [
        line.strip()
        for block in code_blocks(read("docs", "service.md"), "ini")
        for line in block.splitlines()
        if line.strip() and not line.startswith("#")
    ]
    assert shown and [line for line in shown if line not in shipped] == []


def test_the_udev_rule_shown_is_the_rule_shipped():
    rule = [line for line in read("contrib", "udev", "90-pelloran.rules").splitlines() if line and line[0] != "#"]
    assert rule[0] in read("docs", "service.md")


@pytest.mark.parametrize(
    "page, row, expected",
    [
        # Every command's statuses: their numbers and names.
        ("sending.md", r"^\| (\d+) \| `(\w+)` \|", [(str(int(code)), code.name) for code in status.ExitStatus]),
        # deliver's: their numbers and what each means for a run of it.
        (
            "service.md",
            r"^\| (\d+) \| (.+?) \|$",
            [(str(int(code)), meaning) for code, meaning in status.meanings(status.DELIVER_MEANINGS).items()],
        ),
    ],
    ids=["every-command", "deliver"],
)
def test_status_tables_say_what_status_py_says(page, row, expected):
    assert re.findall(row, read("docs", page), re.MULTILINE) == expected


@pytest.mark.parametrize("page", ["sending.md", "service.md"])
def test_the_status_tables_say_which_status_wins(page):
    assert status.RULE in " ".join(read("docs", page).split())


def test_the_check_table_lists_the_plugin_states():
    rows = re.findall(r"^\| (\d) \| (OK|WARNING|CRITICAL|UNKNOWN) \|", read("docs", "probe.md"), re.MULTILINE)
    assert rows == [(str(code), name) for code, name in monitoring_check.STATE_NAMES.items()]


def test_the_readme_links_to_pages_that_exist():
    links = re.findall(r"\]\(((?!https?:)[^)#]+)(?:#[^)]*)?\)", read("README.md"))
    assert "docs/service.md" in links
    assert [link for link in links if not os.path.exists(os.path.join(TOP, link))] == []


# ---------------------------------------------------------------------------
# CONTRIBUTING.md's map of the files
# ---------------------------------------------------------------------------


def map_rows(section_start, section_end):
    """The rows of the first table between two lines of CONTRIBUTING.md: for each, the code spans of its first
    column (files, `name.cpp/.h` for a pair, `folder/` for a folder) and those of its description."""
    text = read("CONTRIBUTING.md")
    section = text[text.index(section_start) : text.index(section_end)]
    return [
        (re.findall(r"`([^`]+)`", named), re.findall(r"`([^`]+)`", described))
        for named, described in re.findall(r"^\| (.+?) \| (.+) \|$", section, re.MULTILINE)
    ]


def mapped(rows):
    """Every file path a map names: a row's own files, each of a pair, and the files named in a folder's row."""
    found = set()
    for named, described in rows:
        for name in named:
            if name.endswith(".cpp/.h"):
                found.update((name[: -len("/.h")], name[: -len(".cpp/.h")] + ".h"))
            elif name.endswith("/"):
                found.update(name + file for file in described if re.fullmatch(r"[\w.]+\.pyi?", file))
            else:
                found.add(name)
    return found


def modules(folder, patterns):
    root = os.path.join(TOP, folder)
    return {
        os.path.relpath(os.path.join(path, name), root)
        for path, _, names in os.walk(root)
        for name in names
        if any(re.fullmatch(pattern, name) for pattern in patterns)
    }


@pytest.mark.parametrize(
    "folder, patterns, section",
    [
        ("src/pelloran", [r".+\.cpp", r".+\.h"], ("`src/pelloran/`, top to bottom", "Beside them:")),
        ("python/pelloran", [r".+\.py", r".+\.pyi"], ("## The Python files", "## The edit")),
    ],
    ids=["native", "python"],
)
def test_every_module_is_on_the_map_and_the_map_names_only_modules(folder, patterns, section):
    on_map = mapped(map_rows(*section))
    present = modules(folder, patterns)
    missing = sorted(present - on_map)
    assert not missing, "modules missing from CONTRIBUTING.md's map: %s" % ", ".join(missing)
    named = {name for name in on_map if any(re.fullmatch(pattern, os.path.basename(name)) for pattern in patterns)}
    gone = sorted(named - present)
    assert not gone, "CONTRIBUTING.md's map names files that do not exist: %s" % ", ".join(gone)
