"""`pelloran serve`: the SMS gateway that Alertmanager, Grafana and any script can post to."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

DEFAULT_LISTEN = "127.0.0.1:9725"

DESCRIPTION = (
    "Take messages over HTTP (POST /v1/messages, and the webhooks of Alertmanager at /v1/alertmanager and of "
    "Grafana at /v1/grafana), keep them in the outbox, and send them through the modem. Stops cleanly on SIGTERM: "
    "requests in flight finish, the message being sent goes out, everything accepted stays in the outbox. "
    "Needs the serve extra: pip install 'pelloran[serve]'."
)


def add_arguments(parser: argparse.ArgumentParser, modem_options: object = None) -> None:
    parser.add_argument(
        "--listen",
        metavar="HOST:PORT",
        help="address to listen on (default: the config file's, else %s); any "
        "address but loopback needs a token in the config file" % DEFAULT_LISTEN,
    )
    parser.add_argument("--config", metavar="FILE", help="the config file (receivers, tokens, templates, limits)")
    parser.add_argument(
        "--check-config", action="store_true", help="check the config file, print each error with its key, and end"
    )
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
        type=float,
        default=None,
        help="wait before the first retry of a message that did not go out, doubled at each further one "
        "(default: the outbox's, 30)",
    )
    parser.add_argument("-v", "--verbose", action="store_true", help="also log every HTTP request")


def run(options: argparse.Namespace) -> int:
    from pelloran._gateway import config_standin as config

    if options.check_config:
        path = options.config or os.environ.get("PELLORAN_CONFIG")
        if not path:
            print("pelloran: --check-config needs --config FILE (or PELLORAN_CONFIG)", file=sys.stderr)
            return 2
        errors = [str(error) for error in config.check(path)]
        if not errors:
            errors = gateway_errors(config.load(path))
        for error in errors:
            print("%s: %s" % (path, error), file=sys.stderr)
        return 2 if errors else 0
    try:
        from pelloran._gateway import service
    except ImportError as exc:
        print("pelloran: serve needs the serve extra (%s): pip install 'pelloran[serve]'" % exc.name, file=sys.stderr)
        return 1
    try:
        cfg = config.load(options.config)
    except config.ConfigError as exc:
        print("pelloran: %s" % exc, file=sys.stderr)
        return 2
    return service.start(options, cfg)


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
