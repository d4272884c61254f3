"""Putting the gateway together from the command line and the config file, and running it until SIGTERM."""

from __future__ import annotations

import argparse
import collections
import getpass
import logging
import os
import sys
from typing import Any

from pelloran import _checks, _probe, outbox
from pelloran._gateway import server, storm
from pelloran._gateway.app import Gateway
from pelloran._gateway.metrics import Metrics
from pelloran._gateway.modem import Check, Deliverer, ModemState
from pelloran._gateway.templates import TemplateError, Templates

DEFAULT_LISTEN = "127.0.0.1:9725"
PROBE_SECONDS = 5.0

log = logging.getLogger("pelloran.serve")


class _Refused(Exception):
    """A setting that keeps the service from starting (exit status 2)."""


def _logging(verbose: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("pelloran serve: %(message)s"))
    for name in ("pelloran.serve", "pelloran.serve.access"):
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False


def _prober(options: argparse.Namespace, port: str | None) -> Any:
    def probe() -> Check:
        import pelloran.send_sms as module

        ports = [port] if port else _probe.candidate_ports(module)
        baudrate = options.baudrate or module.BAUDRATE
        last: _probe.PortReport | None = None
        for each in ports:
            try:
                report = _probe.probe_port(module.serial, each, baudrate, answer_timeout=PROBE_SECONDS)
            except Exception as exc:
                last = _probe.PortReport(each, open_error="error", open_detail=str(exc))
                continue
            if report.ready:
                return _check(report)
            last = report
        if last is None:
            return Check(False, "no serial port to probe")
        return _check(last)

    return probe


def _check(report: _probe.PortReport) -> Check:
    if report.ready:
        detail = "probe: modem on %s ready" % report.port
    elif not report.opens:
        detail = "probe: %s does not open (%s)" % (report.port, report.open_error)
    elif report.at != "ok":
        detail = "probe: nothing answers AT on %s" % report.port
    elif report.sim != "ready":
        detail = "probe: the SIM on %s is %s" % (report.port, report.sim)
    else:
        detail = "probe: the modem on %s is %s" % (report.port, report.registration or "not registered")
    dbm = report.signal.dbm if report.signal is not None else None
    return Check(report.ready, detail, dbm, report.registration)


def start(options: argparse.Namespace, cfg: Any) -> int:
    from pelloran import _outbox_cli, cli

    _logging(options.verbose)
    try:
        host, port = server.parse_listen(options.listen or cfg.serve.listen or DEFAULT_LISTEN)
        tokens = tuple(cfg.serve.tokens)
        if not tokens and not server.is_loopback(host):
            raise _Refused(
                "listening on %s without a token would let anyone on the network send SMS: set [serve] tokens "
                "(or token_file) in the config file, or listen on 127.0.0.1" % host
            )
        templates = Templates(cfg.serve.templates)
        rate = cfg.serve.rate_limit
        limits = storm.Limits(rate.messages, rate.window, rate.dedupe)
        policy = outbox.Policy(first_delay=options.retry_delay) if options.retry_delay else None
        tls = server.tls_context(options.tls_cert, options.tls_key) if options.tls_cert else None
    except (server.ListenError, TemplateError, ValueError, _Refused) as exc:
        print("pelloran: %s" % exc, file=sys.stderr)
        return 2
    except OSError as exc:
        print("pelloran: cannot load the TLS certificate: %s" % exc, file=sys.stderr)
        return 2

    try:
        box = outbox.Outbox(options.store or cfg.store, policy)
    except outbox.OutboxError as exc:
        print("pelloran: %s" % exc, file=sys.stderr)
        return 1

    def count_states() -> dict[str, int]:
        return dict(collections.Counter(message.state for message in box.messages()))

    metrics = Metrics(count_states)
    deliverer: Deliverer | None = None
    modem: ModemState | None = None
    with box:
        if not options.no_deliver:
            pin = (
                _checks.ask_pin(False, getpass.getpass)
                if options.ask_pin
                else os.environ.get(cli.PIN_VARIABLE) or cfg.pin or None
            )
            if pin is not None:
                cli._refuse_rejected_pin(pin)
            options.port = options.port or cfg.port
            modem = ModemState(metrics)
            deliverer = Deliverer(
                box,
                _outbox_cli._sender(options, pin),
                _prober(options, options.port),
                modem,
                metrics,
                secrets=[pin] if pin else [],
            )
        gateway = Gateway(
            box,
            receivers=cfg.receivers,
            tokens=tokens,
            templates=templates,
            limits=limits,
            metrics=metrics,
            modem=modem,
            wake=deliverer.wake.set if deliverer is not None else (lambda: None),
        )
        try:
            server.run(gateway, deliverer, host, port, tls=tls, access_log=options.verbose)
        except OSError as exc:
            print("pelloran: cannot listen on %s:%d: %s" % (host, port, exc.strerror or exc), file=sys.stderr)
            return 1
    if deliverer is not None and deliverer.failure is not None:
        return 1
    log.info("stopped")
    return 0
