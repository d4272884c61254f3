"""The program's exit statuses: one list, read by every command, by `--help` and by the docs' tables."""

import enum
from collections.abc import Iterable, Mapping
from typing import Optional


class ExitStatus(enum.IntEnum):
    """What a run of `pelloran` ended with, as its exit status."""

    OK = 0
    FAILED = 1
    USAGE = 2
    # The modem acknowledged the message and the exchange then broke off: it
    # has probably gone out, so a script must not count it as failed and resend it.
    UNCERTAIN = 3
    # 128 + SIGINT, as a shell reports a program that Ctrl-C ended.
    INTERRUPTED = 130


# What each status means, as `--help` shows it under every command.
MEANINGS = {
    ExitStatus.OK: "done (sent, stored, listed, or some port ready)",
    ExitStatus.FAILED: "failed, or nothing ready (the reason on standard error)",
    ExitStatus.USAGE: "wrong usage",
    ExitStatus.UNCERTAIN: "the modem acknowledged the message and the exchange then broke off, so it has probably "
    "gone out: do not resend it blindly",
    ExitStatus.INTERRUPTED: "interrupted (Ctrl-C)",
}


# What the statuses mean for `deliver`, which says whether everything due went out.
DELIVER_MEANINGS = {
    ExitStatus.OK: "nothing that was due was left unsent, or the run was stopped by SIGTERM or a first Ctrl-C "
    "(after the message in hand)",
    ExitStatus.FAILED: "messages due are still pending (their send failed; they will be retried) or were given up "
    "in this run, or the run could not start (the reason on standard error)",
    ExitStatus.UNCERTAIN: "a message is uncertain: the modem acknowledged it and the exchange then broke off, so it "
    "has probably gone out and is not resent by itself",
    ExitStatus.INTERRUPTED: "interrupted (a second Ctrl-C)",
}


# What the statuses mean for a send that waits for the network's report on its message (send --wait-delivered).
DELIVERY_MEANINGS = {
    ExitStatus.OK: "the network reported it delivered",
    ExitStatus.FAILED: "the network reported it undelivered, or it was not sent",
    ExitStatus.UNCERTAIN: "it went out and no final report came in time: probably delivered, not confirmed",
}


# Which status a run of several messages ends with: a failure needs action, so it wins; 3 keeps meaning "probably
# gone out, not confirmed: do not resend blindly", which holds only when nothing failed outright.
PRECEDENCE = (ExitStatus.FAILED, ExitStatus.UNCERTAIN, ExitStatus.OK)
RULE = "With several messages, a failure wins: %d when any was not sent, else %d when any may have gone out." % (
    ExitStatus.FAILED,
    ExitStatus.UNCERTAIN,
)


def of_outcomes(outcomes: Iterable[ExitStatus]) -> ExitStatus:
    """The exit status of a run from the status of each message in it: FAILED when any failed, else UNCERTAIN when
    any may have gone out, else OK (also when there were none)."""
    seen = set(outcomes)
    return next((status for status in PRECEDENCE if status in seen), ExitStatus.OK)


# The statuses of a command whose run never ends on a message left uncertain: it sends none, or (serve) keeps
# what it has not sent in the outbox.
WITHOUT_UNCERTAIN = (ExitStatus.OK, ExitStatus.FAILED, ExitStatus.USAGE, ExitStatus.INTERRUPTED)


def meanings(overrides: Optional[Mapping[ExitStatus, str]] = None) -> dict[ExitStatus, str]:
    """Each status with its meaning: the general ones, with a command's own `overrides`."""
    table = dict(MEANINGS)
    table.update(overrides or {})
    return table


def listed(table: Mapping[ExitStatus, str]) -> str:
    """The statuses of `table` in one sentence, for an option's help: "0 when ..., 1 when ..."."""
    return "exit status " + ", ".join("%d when %s" % (code, meaning) for code, meaning in sorted(table.items()))


def epilog(
    overrides: Optional[Mapping[ExitStatus, str]] = None, gives: Iterable[ExitStatus] = tuple(ExitStatus)
) -> str:
    """The statuses a command `gives` as one paragraph for the end of its help; `overrides` as for meanings().

    The rule for several messages comes with them where a message may be left uncertain.
    """
    table = meanings(overrides)
    given = [status for status in ExitStatus if status in set(gives)]
    text = "Exit status: %s." % "; ".join("%d %s" % (status, table[status]) for status in given)
    return "%s %s" % (text, RULE) if ExitStatus.UNCERTAIN in given else text
