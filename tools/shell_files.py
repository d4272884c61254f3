"""The man page and the bash and zsh completions of `pelloran`, generated from its argument parser.

    python tools/shell_files.py          writes them into contrib/
    python tools/shell_files.py --check  exits 1 when a file in contrib/ differs from what the parser gives

argparse-manpage writes the page and shtab the completions, both from the
parser the program itself builds, so an option cannot be missing from either.
The files are kept in the repository (the build installs them from there into
the wheel's share/), and tests/test_shell_files.py regenerates them on the
interpreter that made them (argparse's help layout differs between Python
versions) and fails when they are out of date.
"""

import argparse
import os
import sys

import shtab
from argparse_manpage.manpage import Manpage

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = {
    "man": os.path.join("contrib", "man", "pelloran.1"),
    "bash": os.path.join("contrib", "completion", "pelloran.bash"),
    "zsh": os.path.join("contrib", "completion", "_pelloran"),
}
# The interpreter the files in contrib/ were made with: argparse lays help out differently in later versions.
MADE_WITH = (3, 9)


def program_parser() -> argparse.ArgumentParser:
    from pelloran import cli

    return cli.full_parser()


def _entries(pairs: "list[tuple[str, str]]") -> str:
    """A roff list: each term in bold, its text below it."""
    return "\n".join(".TP\n\\fB%s\\fR\n%s" % (term, text.replace("-", "\\-")) for term, text in pairs)


def _sections() -> "list[tuple[str, str]]":
    """The page's sections after the options, each said once in the code they come from."""
    from pelloran import _numbers, _state
    from pelloran._cli import config, monitoring_check, pin, status, streams, waiting
    from pelloran._device_lock import LOCK_DIR_VARIABLE
    from pelloran._outbox_store import PASSWORD_VARIABLE, STORE_VARIABLE

    general = [(str(int(code)), meaning) for code, meaning in status.meanings().items()]
    deliver = [(str(int(code)), meaning) for code, meaning in status.meanings(status.DELIVER_MEANINGS).items()]
    plugin = [(str(code), name) for code, name in monitoring_check.STATE_NAMES.items()]
    environment = [
        (config.CONFIG_VARIABLE, "the configuration file, instead of looking for one (see FILES)"),
        (pin.VARIABLE, "the SIM's PIN, offered when the SIM asks for one"),
        (config.PIN_FILE_VARIABLE, "a file holding the SIM's PIN (the owner's alone: mode 0600)"),
        (STORE_VARIABLE, "the outbox: sqlite:///path or redis://host:port/db"),
        (PASSWORD_VARIABLE, "the Redis store's password, kept apart from the URL"),
        (config.STORE_PASSWORD_FILE_VARIABLE, "a file holding the Redis store's password (mode 0600)"),
        (
            config.CREDENTIALS_VARIABLE,
            "set by systemd for a unit with LoadCredential=: the credentials pin, store-password and tokens are "
            "read from it",
        ),
        (_state.STATE_DIR_VARIABLE, "the folder of the state files (the outbox, the port and PIN memories)"),
        (_state.SYSTEMD_VARIABLE, "the same, as systemd sets it for a unit with StateDirectory="),
        ("XDG_STATE_HOME", "the user's state folder, when neither of the above is set"),
        (LOCK_DIR_VARIABLE, "the folder of the UUCP lock files (default: /var/lock)"),
        (waiting.VARIABLE, "how long a send waits for a port another program holds (default: 120 s)"),
        (_numbers.COUNTRY_VARIABLE, "the country of national numbers, two letters such as GB (as --country)"),
        (streams.JOURNAL_VARIABLE, "set by systemd: lines on standard error then carry syslog priorities"),
    ]
    files = [
        (config.SYSTEM_CONFIG, "the configuration file for every user, read when no other is named or found"),
        (
            "$XDG_CONFIG_HOME/pelloran/config.toml",
            "the user's configuration file (else ~/.config/pelloran/config.toml), read before the system's",
        ),
        (
            "$PELLORAN_STATE_DIR, $STATE_DIRECTORY or $XDG_STATE_HOME/pelloran",
            "the state folder: outbox.sqlite3 (the outbox), the port memory and the memory of rejected PINs",
        ),
        ("/var/lock/LCK..DEVICE", "the UUCP lock file of a serial device while a send or a probe uses it"),
    ]
    return [
        ("exit status", _entries(general)),
        ("exit status of deliver", _entries(deliver)),
        ("exit status of probe --check", "The monitoring-plugin convention's:\n" + _entries(plugin)),
        ("environment", _entries(environment)),
        ("files", _entries(files)),
        (
            "see also",
            "The documentation in the docs/ folder of the source (built as a site by scripts/docs.sh), the service "
            "units in contrib/systemd/, systemd.exec(5) for LoadCredential=. The project has no public address yet.",
        ),
    ]


def render(kind: str, parser: "argparse.ArgumentParser | None" = None) -> str:
    """The text of one file: "man", "bash" or "zsh"."""
    parser = parser if parser is not None else program_parser()
    if kind == "man":
        page = Manpage(parser)
        # No build date: the page is regenerated and compared, and must come out the same on any day.
        page.date = ""
        page.source = "pelloran"
        page.manual = "pelloran manual"
        page.description = "send an SMS through a GSM modem on one of the computer's serial ports"
        for heading, content in _sections():
            page.add_section(heading, ">", content)
        return str(page)
    _complete_receivers(parser)
    return shtab.complete(parser, shell=kind)


def _complete_receivers(parser: argparse.ArgumentParser) -> None:
    """send's --to completes the receivers' names that the program itself reads from the configuration file."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            send = action.choices["send"]
            [to] = [each for each in send._actions if "--to" in each.option_strings]
            to.complete = shtab.cmd("pelloran send --list-receivers 2>/dev/null")  # type: ignore[attr-defined]


def main(argv: "list[str] | None" = None) -> int:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--check", action="store_true", help="only compare; exit 1 when a file is out of date")
    check = options.parse_args(argv).check
    stale = []
    for kind, name in FILES.items():
        path = os.path.join(TOP, name)
        text = render(kind)
        try:
            with open(path, encoding="utf-8") as stream:
                current = stream.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        stale.append(name)
        if not check:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(text)
    for name in stale:
        print("%s %s" % ("out of date:" if check else "written:", name))
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main())
