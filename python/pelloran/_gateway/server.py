"""Running the gateway: the listening socket, the deliverer beside it, and a clean stop on SIGTERM.

Stop order matters for "nothing accepted is lost": first the listener closes and the requests in flight finish
(each stored message is committed before its 202 goes out), then the held alerts go into the outbox as digests,
then the deliverer finishes the message in hand and stops. What is left is pending in the store, for the next run.
"""

from __future__ import annotations

import asyncio
import ipaddress
import logging
import signal
import socket
import ssl
from typing import Any

from aiohttp import web
from aiohttp.http_exceptions import HttpProcessingError

from pelloran import _trusted_files, _waits
from pelloran._gateway import app as gateway_app
from pelloran._gateway.deliverer import Deliverer

log = logging.getLogger("pelloran.serve")
# Marks the records that say the gateway started and stopped: they stay in the log of a quiet gateway (serve -q).
LIFECYCLE = {"lifecycle": True}
# What the HTTP library says about a request it could not hand to the application (a malformed head, a broken
# chunk) and about a handler that failed: each record made one line, whose exception is its text, not a traceback.
http_log = logging.getLogger("pelloran.serve.http")


class _OneLine(logging.Filter):
    """Folds a record's exception into its message, so that whoever sends a malformed request writes one line."""

    def filter(self, record: logging.LogRecord) -> bool:
        error = record.exc_info[1] if record.exc_info else None
        if error is None:
            return True
        message = record.getMessage()
        if isinstance(error, HttpProcessingError):
            # The client's fault, answered with a 4xx: worth a warning, not an error of this program.
            record.levelno, record.levelname = logging.WARNING, "WARNING"
            message = message.replace("Error handling request", "refused a malformed request")
        record.msg = "%s: %s: %s" % (message, type(error).__name__, " ".join(str(error).split()))
        record.args = None
        record.exc_info = record.exc_text = None
        return True


http_log.addFilter(_OneLine())


def _loop_error(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
    """The event loop's own reports (a callback that failed, a transport gone wrong), one line each."""
    error = context.get("exception")
    detail = ": %s: %s" % (type(error).__name__, error) if error is not None else ""
    log.error("%s%s", context.get("message", "event loop error"), detail)


# A connection must deliver a whole request head within this many seconds of opening, and an idle kept-alive
# connection is closed after KEEPALIVE_SECONDS: a client that trickles bytes (slowloris) holds a socket for a
# bounded time, never a worker.
HEAD_SECONDS = 10.0
KEEPALIVE_SECONDS = 30.0
# How long the requests in flight may take to finish once a stop is asked for.
SHUTDOWN_SECONDS = 10.0


class ListenError(ValueError):
    """A --listen value that is not HOST:PORT, or an address that needs a token."""


def parse_listen(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ListenError("--listen must be HOST:PORT (for example 127.0.0.1:9725), not %r" % text)
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _HeadDeadline(asyncio.Protocol):
    """Wraps aiohttp's connection handler: a connection whose first request head is not in after HEAD_SECONDS is
    closed. aiohttp bounds the size of a head, not the time it may take to arrive."""

    def __init__(self, inner: asyncio.Protocol) -> None:
        self._inner = inner
        self._tail = b""
        self._deadline: asyncio.TimerHandle | None = None
        self._transport: asyncio.BaseTransport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport
        self._deadline = asyncio.get_running_loop().call_later(HEAD_SECONDS, self._too_slow)
        self._inner.connection_made(transport)

    def data_received(self, data: bytes) -> None:
        if self._deadline is not None:
            seen = self._tail + data
            if b"\r\n\r\n" in seen:
                self._end_deadline()
            else:
                self._tail = seen[-3:]
        self._inner.data_received(data)

    def eof_received(self) -> bool | None:
        return self._inner.eof_received()

    def connection_lost(self, exc: Exception | None) -> None:
        self._end_deadline()
        self._inner.connection_lost(exc)

    def pause_writing(self) -> None:
        self._inner.pause_writing()

    def resume_writing(self) -> None:
        self._inner.resume_writing()

    def _end_deadline(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _too_slow(self) -> None:
        self._deadline = None
        log.warning("closed a connection that sent no whole request head within %d s", HEAD_SECONDS)
        if self._transport is not None:
            self._transport.close()


def tls_context(certificate: str, key: str | None) -> ssl.SSLContext:
    """The server's TLS context; Untrusted when the file holding the private key (`key`, else `certificate`) could
    be read or written by another user, as any secret file."""
    _trusted_files.check(key or certificate, secret=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)
    return context


async def serve(
    gateway: gateway_app.Gateway,
    deliverer: Deliverer | None,
    host: str,
    port: int,
    *,
    tls: ssl.SSLContext | None = None,
    access_log: bool = False,
) -> None:
    """Serves until SIGTERM or SIGINT, then stops in the order the module's docstring gives."""
    loop = asyncio.get_running_loop()
    runner = web.AppRunner(
        gateway_app.application(gateway),
        handle_signals=False,
        access_log=logging.getLogger("pelloran.serve.access") if access_log else None,
        logger=http_log,
        keepalive_timeout=KEEPALIVE_SECONDS,
        shutdown_timeout=SHUTDOWN_SECONDS,
    )
    await runner.setup()
    handlers = runner.server
    assert handlers is not None
    loop.set_exception_handler(_loop_error)
    stopping = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopping.set)
    listener: asyncio.base_events.Server | None = None
    try:
        listener = await loop.create_server(
            lambda: _HeadDeadline(handlers()), host, port, ssl=tls, reuse_address=True, backlog=1024
        )
        bound = listener.sockets[0].getsockname()
        shown = "[%s]" % bound[0] if listener.sockets[0].family == socket.AF_INET6 else bound[0]
        log.info("listening on %s://%s:%d", "https" if tls else "http", shown, bound[1], extra=LIFECYCLE)
        if deliverer is not None:
            deliverer.start()
        await stopping.wait()
        log.info("stopping: no new requests; finishing the requests and the send in hand", extra=LIFECYCLE)
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.remove_signal_handler(signum)
        if listener is not None:
            listener.close()
        await runner.cleanup()
        await gateway.close()
        if deliverer is not None and deliverer.is_alive():
            deliverer.stop.set()
            # A send waiting for a port that another program holds would sit out its bound (120 s by default).
            with _waits.endable():
                _waits.end()
                await loop.run_in_executor(None, deliverer.join)


def run(gateway: gateway_app.Gateway, deliverer: Deliverer | None, host: str, port: int, **options: Any) -> None:
    asyncio.run(serve(gateway, deliverer, host, port, **options))
