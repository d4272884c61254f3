"""The outbox as the commands reach it: opened from --store, the send bound from the modem options, states in words."""

from __future__ import annotations

import argparse
import time

from pelloran import outbox
from pelloran._cli import waiting
from pelloran._cli.program import Failure, load_submodule, send_settings
from pelloran._outbox_store import PENDING, SENDING, SENT, UNCERTAIN
from pelloran._rebinding import rebound


def open_outbox(options: argparse.Namespace, policy: outbox.Policy | None = None, poll: float = 1.0) -> outbox.Outbox:
    """The outbox that --store names; a Failure saying why when it cannot be opened."""
    try:
        return outbox.Outbox(options.store, policy, poll=poll)
    except outbox.OutboxError as exc:
        raise Failure(str(exc)) from None


def sender(options: argparse.Namespace, pin: str | None) -> outbox.Send:
    """send_sms with the command line's port, line speed and PIN bound for each call."""
    module = load_submodule()
    ports = None
    if options.port is not None:
        port: str = options.port
        ports = lambda: [port]  # noqa: E731
    values = send_settings(module, options, pin, ports)

    def send(number: str, text: str) -> object:
        with rebound(module, values), waiting.wait_bound(options.wait):
            return module.send_sms(number, text)

    return send


def fate(message: outbox.Message) -> str:
    """What became of a message just tried, in words."""
    if message.state == SENT:
        return "sent: %s" % message.status
    if message.state == PENDING:
        if message.error is None:
            return "not tried yet (another deliverer has it or will)"
        return "not sent yet, next attempt %s: %s" % (when(message.due), message.error)
    if message.state == SENDING:
        return "a deliverer is sending it"
    if message.state == UNCERTAIN:
        return "uncertain, not retried unless you run `pelloran outbox retry %d`: %s" % (message.id, message.error)
    return "given up: %s" % message.error


def stamp(moment: float | None) -> str:
    """A time as local date and time, or nothing."""
    if moment is None:
        return ""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(moment))


def when(moment: float | None) -> str:
    """A time to come as "in 5 min (date time)", or "now"."""
    if moment is None:
        return "now"
    delta = moment - time.time()
    if delta <= 0:
        return "now"
    return "in %s (%s)" % (outbox._duration(delta), stamp(moment))
