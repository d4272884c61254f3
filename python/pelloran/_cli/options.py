"""Options that several commands share, and the argparse types of a duration, a count and a line speed."""

import argparse

from pelloran import _durations
from pelloran._cli import waiting
from pelloran._outbox_store import STORE_VARIABLE

_STORE_HELP = (
    "where the outbox is kept: sqlite:///path or redis://host:port/db "
    "(default: $%s, else a SQLite file in the user's state folder)" % STORE_VARIABLE
)


# pyserial hands a speed outside the standard table to the Linux kernel in a
# C int (termios2, through array('i')), so 2**31 - 1 is the most it accepts;
# a larger number passes its own check and fails only once a port is open.
MAX_BAUDRATE = 2**31 - 1


def positive_int(text: str) -> int:
    """argparse type for a whole number above zero."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid positive integer: %r" % text) from None
    if value <= 0:
        raise argparse.ArgumentTypeError("invalid positive integer: %r" % text)
    return value


def baudrate(text: str) -> int:
    """argparse type for --baudrate: a whole number of bits per second that pyserial can set."""
    value = positive_int(text)
    if value > MAX_BAUDRATE:
        raise argparse.ArgumentTypeError(
            "the speed %d is more than a serial port can be set to (at most %d)" % (value, MAX_BAUDRATE)
        )
    return value


def _seconds(text: str, bound: bool) -> float:
    # A bound on a wait may be 0 (do not wait) or infinite (wait as long as it takes); a duration or an interval
    # must be above zero and finite.
    try:
        return _durations.seconds(text, zero=bound, infinite=bound)
    except _durations.BadDuration as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def seconds(text: str) -> float:
    """argparse type: a finite duration above zero (seconds, or with a unit: 30s, 5m, 24h, 7d)."""
    return _seconds(text, bound=False)


def wait_bound(text: str) -> float:
    """argparse type: a bound on a wait, 0 or more (0: do not wait at all), as a duration."""
    return _seconds(text, bound=True)


# pelloran.send_sms.BAUDRATE as the extension binds it, said in --help without importing the driver for it; a test
# holds the two equal.
DEFAULT_BAUDRATE = 115200


def modem_options(parser: argparse.ArgumentParser, several: bool = False) -> None:
    """The options that say how to reach the modem, shared by send and deliver; `several`: --port may be repeated."""
    if several:
        parser.add_argument(
            "--port",
            metavar="PORT",
            action="append",
            help="send through the modem on this device (serial port) instead of searching; repeat it to send "
            "through several modems at once (default: every port whose modem connects with coverage)",
        )
    else:
        parser.add_argument(
            "--port", metavar="PORT", help="use only the modem on this device (serial port) instead of searching"
        )
    parser.add_argument(
        "--baudrate",
        metavar="N",
        type=baudrate,
        help="line speed in bits per second (default: the module's BAUDRATE, %d)" % DEFAULT_BAUDRATE,
    )
    parser.add_argument("--ask-pin", action="store_true", help="ask for the SIM PIN at a prompt that does not echo it")
    parser.add_argument(
        "--wait",
        metavar="SECONDS",
        type=wait_bound,
        help="how long to wait for a port that another sender or program is using before giving it up "
        "(default: %s, else 120; 0 does not wait)" % waiting.VARIABLE,
    )


def verbosity(parser: "argparse._ActionsContainer") -> None:
    parser.add_argument(
        "-v",
        "--verbose",
        action="count",
        default=0,
        help="say what happens on each port (-vv: also the driver's AT dialogue, with the PIN masked)",
    )


_QUIET_HELP = "print nothing on standard output when all goes well; failures still go to standard error"


def quiet(parser: "argparse._ActionsContainer", inner: bool = False) -> None:
    """-q/--quiet (for cron, which mails whatever a job prints); `inner` as for --store."""
    if inner:
        parser.add_argument("-q", "--quiet", action="store_true", help=_QUIET_HELP, default=argparse.SUPPRESS)
    else:
        parser.add_argument("-q", "--quiet", action="store_true", help=_QUIET_HELP)


def store(parser: argparse.ArgumentParser, inner: bool = False) -> None:
    """--store; `inner` for the actions of `outbox`, where it may come before or after the action."""
    # The action's own default must not overwrite a value given before the action.
    if inner:
        parser.add_argument("--store", metavar="URL", help=_STORE_HELP, default=argparse.SUPPRESS)
    else:
        parser.add_argument("--store", metavar="URL", help=_STORE_HELP)
