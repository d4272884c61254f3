"""The SIM PIN of a run: from a hidden prompt, the environment, a file or the configuration; refused when rejected before."""

import argparse
import contextlib
import io
import sys
import warnings
from typing import Callable, Optional

from pelloran._cli import config
from pelloran._cli.program import Failure, Refused

VARIABLE = config.PIN_VARIABLE


def chosen(options: argparse.Namespace, text_from_input: bool = False) -> Optional[str]:
    """The PIN this run offers: asked for with --ask-pin, else from the environment, a file, a systemd credential or
    the configuration file (`config.pin`), else None; refused if once rejected.

    `text_from_input`: the message comes from standard input, so the prompt cannot fall back to it.
    """
    if options.ask_pin:
        # getpass is imported only for the prompt, and looked up at each call so that a test can stand in for it.
        import getpass

        pin = ask(text_from_input, getpass.getpass)
    else:
        pin = configured(options)
    if pin is not None:
        _refuse_rejected(pin)
    return pin


def configured(options: argparse.Namespace) -> Optional[str]:
    """The PIN a run offers without asking (`config.pin`), or None; not checked against the rejected ones."""
    return config.pin_of(options)


def _refuse_rejected(pin: str) -> None:
    # The memory (hashlib, secrets, the state folder) is imported only by a run that has a PIN to check.
    from pelloran import _rejected_pins

    entry = _rejected_pins.rejected(pin)
    if entry is not None:
        raise Failure(_rejected_pins.refusal(entry))


def remember_rejected(pin: str, port: Optional[str], warn: Callable[[str], None]) -> None:
    """Keep `pin` as rejected by the SIM behind `port`; a memory that cannot be written is a warning, not a failure."""
    from pelloran import _rejected_pins as rejected_pins

    try:
        rejected_pins.remember(pin, port)
    except OSError as exc:
        warn("warning: cannot remember the rejected PIN: %s" % exc)


def ask(text_from_input: bool, prompt: Callable[[str], str]) -> Optional[str]:
    """The PIN from a prompt that does not echo it (--ask-pin).

    Without a terminal the prompt falls back to a line of standard input,
    quietly; a closed or empty input, or one that also carries the message,
    is refused with a sentence instead of a warning and a traceback.
    """
    if text_from_input and not _has_terminal():
        raise Refused(
            "--ask-pin needs a terminal to ask at when the message comes from standard input; set PELLORAN_PIN instead"
        )
    if sys.stdin is None and not _has_terminal():
        raise Refused("--ask-pin found no terminal to ask at and standard input is closed; set PELLORAN_PIN instead")
    # Without a terminal getpass falls back to standard input and says so on
    # standard error, twice (a warning and a line of its own), then prompts
    # there: none of it is for a reader, so it goes nowhere.
    import getpass

    quiet = contextlib.nullcontext() if _has_terminal() else contextlib.redirect_stderr(io.StringIO())
    with warnings.catch_warnings(), quiet:
        warnings.simplefilter("ignore", getpass.GetPassWarning)
        try:
            return prompt("SIM PIN: ") or None
        except EOFError:
            raise Refused(
                "--ask-pin found no terminal to ask at and no PIN on standard input; set PELLORAN_PIN instead"
            ) from None


def _has_terminal() -> bool:
    try:
        with open("/dev/tty", "rb"):
            return True
    except OSError:
        return False
