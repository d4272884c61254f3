"""The program's exit statuses: one list, read by every command, by `--help` and by the README."""

import enum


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


def epilog() -> str:
    """The exit statuses as one paragraph for the end of a command's help."""
    return "Exit status: %s." % "; ".join("%d %s" % (status, MEANINGS[status]) for status in ExitStatus)
