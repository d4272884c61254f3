"""`pelloran serve`: the SMS gateway that Alertmanager, Grafana and any script can post to."""

from __future__ import annotations

import argparse
import contextlib
import logging
import re
import sys
from typing import Any, Callable

from pelloran import _trusted_files as trusted
from pelloran._cli import (
    config,
    options as shared,
    outbox_access,
    pin as pins,
    port_probe,
    probe_report,
    recipients,
    settings,
    status,
    streams,
)
from pelloran._cli.program import PROGRAM, Failure, load_submodule, one_line
from pelloran._cli.status import ExitStatus
from pelloran._cli.terminal import shown

DEFAULT_LISTEN = "127.0.0.1:9725"
# How long a probe between sends waits for the modem's first answer.
PROBE_SECONDS = 5.0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)
    parser.description = (
        "Take messages over HTTP (POST /v1/messages, Alertmanager's webhook at /v1/alertmanager, Grafana's at "
        "/v1/grafana), keep them in the outbox, and send them through the modem. On SIGTERM the requests in flight "
        "and the message being sent finish, and everything accepted stays in the outbox. The outbox's events (a "
        "message given up, ...) are posted, signed, to the config file's [[webhooks]]. "
        "Needs the serve extra: pip install 'pelloran[serve]', or for a pipx install pipx inject pelloran with "
        "the packages that serve names when they are missing."
    )
    parser.add_argument(
        "--listen",
        metavar="HOST:PORT",
        help="address to listen on (default: the config file's, else %s); any address but loopback needs a token "
        "in the config file" % DEFAULT_LISTEN,
    )
    config.add_option(parser)
    parser.add_argument(
        "--check-config",
        action="store_true",
        help='check the config file: print each error with its key and exit %d, else print "configuration OK: FILE"'
        % ExitStatus.USAGE,
    )
    shared.modem_options(parser, several=True)
    shared.store(parser)
    parser.add_argument(
        "--no-deliver",
        action="store_true",
        help="only accept messages; `pelloran deliver` on the modem hosts sends them from a shared store",
    )
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM), if not in --tls-cert")
    parser.add_argument(
        "--retry-delay",
        metavar="SECONDS",
        type=shared.seconds,
        help="wait before the first retry of a message that did not go out, doubled at each further one "
        "(default: the outbox's, 30)",
    )
    loudness = parser.add_mutually_exclusive_group()
    loudness.add_argument("-v", "--verbose", action="store_true", help="also log every HTTP request")
    loudness.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="log only warnings, errors and the start and stop (no line for each message or alert)",
    )


def run(options: argparse.Namespace) -> int:
    if options.check_config:
        return _check_config(options)
    cfg = settings.configuration(options)
    try:
        from pelloran import outbox
        from pelloran._gateway import server, service, storm
        from pelloran._gateway.limits import RequestLimits
        from pelloran._gateway.signatures import DEFAULT_HEADER, Signature
        from pelloran._gateway.templates import TemplateError, Templates
    except ImportError as exc:
        raise Failure("serve needs the serve extra (%s is missing): %s" % (exc.name, _how_to_add_the_extra())) from None

    # National numbers posted to the gateway become international as they would on send's command line.
    country = settings.value(options, "country")
    try:
        host, port = server.parse_listen(options.listen or DEFAULT_LISTEN)
        tokens = config.tokens(cfg)
        if not tokens and not server.is_loopback(host):
            raise ValueError(
                "listening on %s without a token would let anyone on the network send SMS: set [serve] tokens "
                "(or token_file) in the config file, or listen on 127.0.0.1" % host
            )
        rate = cfg.serve.rate_limit
        templates = Templates(cfg.serve.templates)
        limits = storm.Limits(rate.messages, rate.window, rate.dedupe)
        request_limits = RequestLimits(**cfg.serve.limits)
        grafana = cfg.serve.grafana
        signature = (
            Signature(
                grafana["signature_secret"].encode("utf-8"),
                grafana.get("signature_header", DEFAULT_HEADER),
                grafana.get("timestamp_header"),
            )
            if "signature_secret" in grafana
            else None
        )
        policy = outbox.Policy(first_delay=options.retry_delay) if options.retry_delay else None
    except config.ConfigError as exc:
        raise Failure(str(exc)) from None
    except (server.ListenError, TemplateError, ValueError) as exc:
        print("pelloran: %s" % exc, file=sys.stderr)
        return ExitStatus.USAGE
    try:
        tls = server.tls_context(options.tls_cert, options.tls_key) if options.tls_cert else None
    except trusted.Untrusted as exc:
        raise Failure("cannot use the TLS key %s" % exc) from None
    except (OSError, ValueError) as exc:
        raise Failure("cannot load the TLS certificate: %s" % exc) from None

    delivery = None
    bound = contextlib.ExitStack()
    if not options.no_deliver:
        pin = pins.chosen(options)
        # One send per modem (every --port, else every modem the search finds), bound in the submodule for as
        # long as the gateway runs, as deliver binds them.
        sends, found = bound.enter_context(outbox_access.modem_sends(options, pin))
        if found is not None:
            rejected = outbox_access.pin_rejected_on(found)
            if rejected is not None:
                bound.close()
                if pin is not None:
                    pins.remember_rejected(pin, rejected, lambda text: print("pelloran: %s" % text, file=sys.stderr))
                raise Failure("the SIM on %s rejected the PIN; not offered again" % rejected)
        delivery = service.Delivery(sends, _prober(options), pin, in_worker=True)
    _log_lines(options.quiet)
    setup = service.Settings(
        host=host,
        port=port,
        store=options.store,
        store_password=outbox_access.store_password(options),
        receivers=cfg.receivers,
        tokens=tokens,
        routing_keys=cfg.serve.routing_keys,
        grafana_signature=signature,
        templates=templates,
        limits=limits,
        request_limits=request_limits,
        allowed_numbers=recipients.allowed(cfg, country),
        delivery=delivery,
        policy=policy,
        tls=tls,
        access_log=options.verbose,
        country=country,
        max_parts=settings.value(options, "max_parts"),
        webhooks=cfg.webhooks,
    )
    try:
        ok = service.run(setup)
    except outbox.OutboxError as exc:
        raise Failure(str(exc)) from None
    except OSError as exc:
        raise Failure("cannot listen on %s:%d: %s" % (host, port, exc.strerror or exc)) from None
    finally:
        bound.close()
    return ExitStatus.OK if ok else ExitStatus.FAILED


class _Lines(logging.Formatter):
    """The gateway's log records as the program's lines: `pelloran serve: ...`, with the journal's priority prefix.

    A record is one line whatever it holds, and what a terminal would act on (an alert's name, a client's header)
    is shown escaped: most of what the gateway logs came from the network.
    """

    def format(self, record: logging.LogRecord) -> str:
        if record.levelno >= logging.ERROR:
            priority = streams.ERR
        elif record.levelno >= logging.WARNING:
            priority = streams.WARNING
        else:
            priority = streams.INFO
        return "%s%s serve: %s" % (streams.prefix(priority), PROGRAM, shown(one_line(record.getMessage())))


def _log_lines(quiet: bool) -> None:
    from pelloran._gateway import service

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_Lines())
    if quiet:
        handler.addFilter(_quiet)
    for name in service.LOGGERS:
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False


def _quiet(record: logging.LogRecord) -> bool:
    """serve -q: warnings and errors, and the lines that say the gateway started and stopped."""
    return record.levelno >= logging.WARNING or bool(getattr(record, "lifecycle", False))


def _check_config(options: argparse.Namespace) -> int:
    """Every error of the config file, each with its key: the config module's, the settings', then the gateway's own
    (on what could be read). `configuration OK: PATH` on standard output when there is none."""
    cfg, problems = config.read(options.config)
    errors = [str(problem) for problem in problems] + settings.file_errors(cfg) + gateway_errors(cfg)
    for error in errors:
        print("pelloran: %s" % error, file=sys.stderr)
    if errors:
        return ExitStatus.USAGE
    print("configuration OK: %s" % (cfg.path or "no file found, every setting has its default"))
    return ExitStatus.OK


def gateway_errors(cfg: Any) -> list[str]:
    """What the config module leaves to the gateway to check: the templates' text and the rate limit's figures."""
    from pelloran._gateway import storm
    from pelloran._gateway.templates import TemplateError, Templates

    errors = []
    for name, source in cfg.serve.templates.items():
        try:
            Templates({name: source})
        except TemplateError as exc:
            errors.append("serve.templates.%s: %s" % (name, exc))
    rate = cfg.serve.rate_limit
    try:
        storm.Limits(rate.messages, rate.window, rate.dedupe)
    except ValueError as exc:
        errors.append("serve.rate_limit: %s" % exc)
    return errors


def _prober(options: argparse.Namespace) -> Callable[[], Any]:
    """A look at the modem between sends: the --port, else every candidate port, until one is ready."""
    from pelloran._gateway.readiness import Check

    def described(report: probe_report.PortReport) -> Check:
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

    def probe() -> Check:
        module = load_submodule()
        ports = outbox_access.chosen_ports(options) or port_probe.candidate_ports(module)
        baudrate = options.baudrate or module.BAUDRATE
        last = None
        for each in ports:
            try:
                report = port_probe.probe_port(module.serial, each, baudrate, answer_timeout=PROBE_SECONDS)
            except Exception as exc:
                # Whatever the port did, the deliverer goes on; the check says the modem is not ready.
                report = probe_report.PortReport(each, open_error="error", open_detail=str(exc))
            if report.ready:
                return described(report)
            last = report
        return described(last) if last is not None else Check(False, "probe: no serial port to probe")

    return probe


def _how_to_add_the_extra() -> str:
    """The commands that add the serve extra, for the two ways people install the program: pipx keeps it in a venv
    of its own, where pip is not the tool. The packages are read from the installed metadata, the one list of them."""
    from importlib import metadata

    packages = []
    for requirement in metadata.requires("pelloran") or []:
        wanted, _, marker = requirement.partition(";")
        if re.search(r"""extra\s*==\s*["']serve["']""", marker):
            packages.append(re.split(r"[\s<>=!~\[(]", wanted.strip(), maxsplit=1)[0])
    return "pipx inject pelloran %s for a pipx install, else pip install 'pelloran[serve]'" % " ".join(packages)
