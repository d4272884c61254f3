"""The outbox as the commands reach it: opened from --store, the send bound from the modem options, states in words."""

from __future__ import annotations

import argparse
import contextlib
import threading
import time
from collections.abc import Iterator
from types import ModuleType
from typing import Any, Callable, NamedTuple

from pelloran import _waits, outbox
from pelloran._cli import bursts, waiting
from pelloran._cli.program import Failure, load_submodule, send_settings
from pelloran._outbox_entries import duration
from pelloran._outbox_store import DELIVERED, PENDING, SENDING, SENT, UNCERTAIN, UNDELIVERED
from pelloran._rebinding import rebound


def open_outbox(
    options: argparse.Namespace, policy: outbox.Policy | None = None, poll: float = 1.0, *, read_only: bool = False
) -> outbox.Outbox:
    """The outbox that --store names, with the password the configuration gives (`read_only`: to be listed, on a
    store that may be full or read-only); a Failure saying why when it cannot be opened."""
    try:
        store = outbox.open_store(options.store, password=store_password(options), read_only=read_only)
        return outbox.Outbox(store, policy, poll=poll)
    except outbox.OutboxError as exc:
        raise Failure(str(exc)) from None


def store_password(options: argparse.Namespace) -> str | None:
    """The store's password from the environment, a file, a credential or the configuration file (`config`)."""
    from pelloran._cli import config

    try:
        return config.store_password(getattr(options, "configuration", None) or config.Config())
    except config.ConfigError as exc:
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


def chosen_ports(options: argparse.Namespace) -> list[str]:
    """The ports named with --port (or the config file's one port); empty when the modems are to be searched for."""
    port = options.port
    if port is None:
        return []
    return [port] if isinstance(port, str) else list(port)


class _ByThread:
    """A callable bound once in the submodule for a whole run, which answers as each thread has set it.

    send_sms reads `serial_ports` and `GsmModem` from the module's namespace at
    every call, and that namespace is one for every thread. Rebinding the
    module around each send, as a lone sender may, would let one deliverer
    thread's port leak into another's send. So the run binds one of these,
    and each thread sets its own value here for its own calls.
    """

    def __init__(self, default: Callable[..., Any]) -> None:
        self.default = default
        self._local = threading.local()

    def __call__(self, *args: Any) -> Any:
        return getattr(self._local, "value", self.default)(*args)

    @contextlib.contextmanager
    def set_to(self, value: Callable[..., Any]) -> Iterator[None]:
        """For this thread's calls made inside the with block."""
        saved = getattr(self._local, "value", None)
        self._local.value = value
        try:
            yield
        finally:
            if saved is None:
                del self._local.value
            else:
                self._local.value = saved


class _Looked:
    status = None


def _looking(modem_class: Any) -> Any:
    """The bound modem class, but for sendSms: a look at a port goes through send_sms's whole path (the device
    lock, connect with the PIN, the coverage wait, close) and sends nothing."""

    class Look(modem_class):  # type: ignore[misc]
        def sendSms(self, *args: object, **kwargs: object) -> _Looked:
            return _Looked()

    return Look


class Search(NamedTuple):
    """What a search for modems found: the ports whose modem connected with coverage, and the other ports'
    failures (port, exception)."""

    modems: list[str]
    failures: list[tuple[str, BaseException]]


def _search(module: ModuleType, ports: _ByThread, modems: _ByThread) -> Search:
    """Every port serial_ports() offers, looked at all at once (a thread each, so silent lines cost one timeout
    together). A port another sender holds is waited for, as a send waits, and is the same modem when it frees."""
    candidates = list(ports())
    looks: list[BaseException | None] = [None] * len(candidates)
    look = _looking(modems.default)

    def examine(index: int, port: str) -> None:
        with ports.set_to(lambda: [port]), modems.set_to(look):
            try:
                module.send_sms("", "")
            except (Exception, _waits.Stopped) as exc:
                # Stopped: the run was asked to stop while this port's wait went on; it counts as no modem.
                looks[index] = exc

    threads = [threading.Thread(target=examine, args=pair, daemon=True) for pair in enumerate(candidates)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return Search(
        [port for port, failure in zip(candidates, looks) if failure is None],
        [(port, failure) for port, failure in zip(candidates, looks) if failure is not None],
    )


def pin_rejected_on(found: Search) -> str | None:
    """The port whose SIM rejected the PIN during the search, if one did: no message may offer it again."""
    from pelloran import _failures

    for port, failure in found.failures:
        if _failures.classify(failure) == "pin-rejected":
            return port
    return None


@contextlib.contextmanager
def modem_sends(
    options: argparse.Namespace,
    pin: str | None,
    search: bool = True,
) -> Iterator[tuple[list[outbox.Send], Search | None]]:
    """One send per modem for a run of the deliverer, with the command line's line speed, PIN and wait bound.

    A send per --port; without --port, and with `search`, one per port whose
    modem connects with coverage (the Search is handed back too). Fewer than two
    modems found: one send that searches at each call, as send_sms does, so a
    modem that comes up later, or on another port, is still found. The names
    are bound in the submodule once for the whole block; each send sets its own
    port for its own thread.
    """
    module = load_submodule()
    ports = _ByThread(module.serial_ports)
    values = send_settings(module, options, pin, ports)
    modems = _ByThread(values.get("GsmModem", module.GsmModem))  # type: ignore[arg-type]
    values["GsmModem"] = modems
    with rebound(module, values), waiting.wait_bound(options.wait):
        named = chosen_ports(options)
        found = _search(module, ports, modems) if search and not named else None
        chosen = named or (found.modems if found is not None and len(found.modems) > 1 else [])

        def send_through(port: str | None) -> outbox.Send:
            def open_session(number: str, text: str, handed_over: Callable[[Callable[..., Any]], object]) -> object:
                with contextlib.ExitStack() as bound:
                    if port is not None:
                        bound.enter_context(ports.set_to(lambda: [port]))
                    bound.enter_context(modems.set_to(bursts.handing_over(modems.default, handed_over)))
                    return module.send_sms(number, text)

            return bursts.Bursts(open_session)

        yield ([send_through(port) for port in chosen] or [send_through(None)]), found


def fate(message: outbox.Message) -> str:
    """What became of a message just tried, in words."""
    if message.state == SENT:
        return "sent: %s" % message.status
    if message.state == PENDING:
        if message.error is None:
            return "not tried yet (another deliverer has it or will)"
        if message.kind == "pin-rejected":
            return "not sent, kept for a run with another PIN: %s" % message.error
        return "not sent yet, next attempt %s: %s" % (when(message.due), message.error)
    if message.state == SENDING:
        return "a deliverer is sending it"
    if message.state == DELIVERED:
        return "delivered: the phone got it (%s)" % stamp(message.delivered_at)
    if message.state == UNDELIVERED:
        return "undelivered: %s" % message.error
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
    return "in %s (%s)" % (duration(delta), stamp(moment))
