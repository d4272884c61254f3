"""The man page and the bash and zsh completions: made from the program's real parser, with every command and option."""

import argparse
import os
import shutil
import subprocess
import sys

import pytest

import outside

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))

import shell_files  # noqa: E402


def commands(parser, path=()):
    """(command path, option strings) for the parser and each subcommand, depth first."""
    options = []
    below = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                below.extend(commands(sub, path + (name,)))
        elif not isinstance(action, argparse._HelpAction) and action.help != argparse.SUPPRESS:
            # -h is in every usage line of the page; argparse-manpage gives it no entry of its own. An option hidden
            # from --help (send --list-receivers, which the completions ask) is hidden from the page too.
            options.extend(action.option_strings)
    return [(path, options)] + below


@pytest.fixture(scope="module")
def parser():
    return shell_files.program_parser()


@pytest.fixture(scope="module")
def generated(parser):
    return {kind: shell_files.render(kind, shell_files.program_parser()) for kind in shell_files.FILES}


def test_every_command_and_option_is_in_each_file(parser, generated):
    every = commands(parser)
    assert {path[0] for path, _ in every if path} >= {"send", "deliver", "probe", "outbox", "ports", "simulate"}
    missing = []
    for kind, text in generated.items():
        for path, options in every:
            for word in path[-1:]:
                if word not in text:
                    missing.append((kind, word))
            for option in options:
                # The man page sets a dash as \- (groff's minus sign).
                shown = option.replace("-", r"\-") if kind == "man" else option
                if shown not in text and option not in text:
                    missing.append((kind, " ".join(path + (option,))))
    assert missing == []


def test_the_shipped_files_are_what_the_parser_gives_now(generated):
    if sys.version_info[:2] != shell_files.MADE_WITH:
        pytest.skip(
            "the files are made on CPython %d.%d, whose argparse lays help out as they show" % shell_files.MADE_WITH
        )
    for kind, name in shell_files.FILES.items():
        with open(os.path.join(TOP, name), encoding="utf-8") as stream:
            assert stream.read() == generated[kind], (
                "%s is out of date: run `python tools/shell_files.py` and commit the result" % name
            )


@pytest.mark.parametrize(
    "words, expected",
    [
        (["pelloran", "de"], {"deliver"}),
        (["pelloran", "deliver", "--fo"], {"--follow"}),
        (["pelloran", "outbox", "--state", "gi"], {"given-up"}),
        (["pelloran", "simulate", "--scenario", "ro"], {"roaming"}),
        # The receivers' names, as the program reads them from the configuration file.
        (["pelloran", "send", "--to", "o"], {"oncall", "ops"}),
        (["pelloran", "send", "--to", "d"], {"db-team"}),
    ],
)
def test_bash_completes_commands_options_and_choices(tmp_path, monkeypatch, generated, words, expected):
    script = tmp_path / "pelloran.bash"
    script.write_text(generated["bash"])
    configuration = tmp_path / "config.toml"
    configuration.write_text(
        '[receivers]\noncall = ["+447700900123"]\nops = ["+447700900124"]\n"db-team" = ["+447700900125"]\n'
    )
    monkeypatch.setenv("PELLORAN_CONFIG", str(configuration))
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    line = " ".join(words)
    run = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
        '_shtab_pelloran; printf "%s\\n" "${COMPREPLY[@]}"'
    )
    result = subprocess.run(
        ["bash", "--norc", "-c", run, "bash", str(script), *words], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    assert set(result.stdout.split()) == expected, line


def test_the_man_page_renders_without_warnings(generated):
    groff = shutil.which("groff")
    assert groff, "groff is missing (Debian: groff-base, which man-db needs)"
    result = subprocess.run(
        # Every warning but "cannot adjust line": the long usage lines with choices are set unjustified.
        [groff, "-man", "-Tutf8", "-ww", "-Wbreak"],
        input=generated["man"],
        capture_output=True,
        text=True,
        timeout=30,
        env=outside.environment(),
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert "pelloran - send an SMS" in " ".join(result.stdout.split())
