"""The program's configuration file and its secrets: where they are found, what they may hold, how they are checked.

One TOML file serves every command (`send`, `deliver`, `probe`, `serve`).
It is the first of these that is given or exists:

1. `--config FILE` (an error when FILE is missing);
2. `$PELLORAN_CONFIG` (likewise);
3. the user's config folder: `$XDG_CONFIG_HOME/pelloran/config.toml`, else
   `~/.config/pelloran/config.toml` (macOS and Windows: the platform's folder);
4. `/etc/pelloran/config.toml`.

With none, every setting has its default. What the file may hold:

    port = "/dev/ttyUSB2"            # send, deliver and probe use this port instead of searching
    store = "redis://db:6379/0"      # the outbox, unless --store or $PELLORAN_STORE says otherwise
    store_password_file = "/etc/pelloran/store-password"   # or store_password = "..."
    country = "GB"                   # national numbers are made international for this country
    max_parts = 3                    # longer texts are cut to this many parts
    pin_file = "/etc/pelloran/pin"   # or pin = "1234"

    [receivers]                      # `pelloran send --to oncall TEXT`, `?receiver=oncall`
    oncall = ["+447700900123", "+447700900124"]

    [receivers.lead]                 # a receiver's table form: its numbers, and quiet hours on its own clock
    numbers = ["+447700900125"]
    quiet = "22:00-07:00"            # with timezone, which it needs (an IANA name)
    timezone = "Europe/London"

    severities = ["info", "warning", "critical"]   # an alert's `severity` label, lowest first (top-level keys)
    quiet_bypass = "critical"        # the lowest severity that quiet hours do not hold back

    [escalation.db-team]             # a policy: each step tells its receivers or numbers, then waits `after`
    steps = [                        # for an acknowledgement before the next; call = true also rings each number
      { notify = ["oncall"], after = "5m" },
      { notify = ["lead", "+447700900456"], after = "10m", call = true },
    ]
    repeat = 1                       # how many more times every step runs after the last (default 0)

    [numbers]
    allow = ["88888"]                # numbers of fewer than 7 digits that may be sent to (never an emergency number)

    [serve]
    listen = "127.0.0.1:9725"
    token_file = "/etc/pelloran/tokens"   # or tokens = ["..."]: bearer tokens, one a line in the file
    routing_key_file = "/etc/pelloran/routing-keys"   # PagerDuty Events v2: "KEY RECEIVER" a line

    [serve.templates]                # the texts made from an alert
    firing = "..."
    resolved = "..."
    down = "..."                     # and up, test: Uptime Kuma's notifications; trigger: PagerDuty's events

    [serve.grafana]                  # Grafana's HMAC signature, checked when a secret is given
    signature_secret_file = "/etc/pelloran/grafana-secret"
    signature_header = "X-Grafana-Alerting-Signature"   # the default
    timestamp_header = "X-Grafana-Alerting-Timestamp"   # signed with the body, when Grafana sends one

    [serve.rate_limit]
    messages = 10                    # at most this many messages to one recipient ...
    window = "10m"                   # ... in this long (seconds, or 30s, 5m, 24h, 7d); the rest are folded into one digest
    dedupe = 300                     # the same text to the same recipient is sent once in this long

    [serve.limits]                   # what one request may ask (defaults in pelloran._gateway.limits)
    recipients_per_request = 100     # numbers one request may name
    messages_per_request = 1000      # messages one request may store; a webhook's rest go into the digest
    per_token_per_minute = 600       # messages one token may store in a minute (429 past it)

    [[webhooks]]                     # serve and deliver --follow post these events here, signed (pelloran._webhooks)
    url = "https://example.org/sms-events"
    events = ["received", "delivered", "undelivered", "given-up"]
    secret_file = "/etc/pelloran/webhook-secret"   # the signing key

Secrets (the PIN, the tokens, the store's password) may also come from files
named by the environment (`PELLORAN_PIN_FILE`, `PELLORAN_STORE_PASSWORD_FILE`)
or from systemd credentials (`LoadCredential=pin:...`, read from
`$CREDENTIALS_DIRECTORY`). The configuration file, and every file that holds a
secret, must belong to the user the program runs as (or to root) and be
writable by no one else; a file that holds a secret must besides be readable
by its owner alone. A file that fails is refused with the chmod or chown that
fixes it (`pelloran._trusted_files`).
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Mapping
from typing import Any, Callable, NamedTuple

from pelloran import _durations, _escalation, _events, _numbers as _phone_numbers, _trusted_files as trusted
from pelloran._outbox_store import PASSWORD_VARIABLE as STORE_PASSWORD_VARIABLE, redacted

CONFIG_VARIABLE = "PELLORAN_CONFIG"
PIN_VARIABLE = "PELLORAN_PIN"
PIN_FILE_VARIABLE = "PELLORAN_PIN_FILE"
STORE_PASSWORD_FILE_VARIABLE = "PELLORAN_STORE_PASSWORD_FILE"
CREDENTIALS_VARIABLE = "CREDENTIALS_DIRECTORY"
SYSTEM_CONFIG = "/etc/pelloran/config.toml"

# The names of the systemd credentials the program reads (LoadCredential=NAME:PATH).
PIN_CREDENTIAL = "pin"
STORE_PASSWORD_CREDENTIAL = "store-password"
TOKENS_CREDENTIAL = "tokens"


class ConfigError(Exception):
    """A configuration that cannot be used; the text names the file and the key."""

    def __init__(self, key: str, problem: str, path: str | None = None) -> None:
        super().__init__(key, problem, path)
        self.key = key
        self.problem = problem
        self.path = path

    def __str__(self) -> str:
        where = "%s: " % self.path if self.path else ""
        return "%s%s: %s" % (where, self.key, self.problem) if self.key else "%s%s" % (where, self.problem)


class RateLimit(NamedTuple):
    """How many messages one recipient gets from the gateway, and how often the same text."""

    messages: int = 10
    window: float = 600.0
    dedupe: float = 300.0


class Serve(NamedTuple):
    """The gateway's settings."""

    listen: str | None = None
    tokens: tuple[str, ...] = ()
    templates: Mapping[str, str] = {}
    rate_limit: RateLimit = RateLimit()
    # [serve.limits] as given, each checked; the gateway supplies the defaults of those left out.
    limits: Mapping[str, int] = {}
    # PagerDuty Events v2's routing keys, each with the receiver it routes to.
    routing_keys: Mapping[str, str] = {}
    # [serve.grafana]: signature_secret (the secret, from signature_secret_file), signature_header and
    # timestamp_header, as given.
    grafana: Mapping[str, str] = {}

    def __repr__(self) -> str:
        # The tokens and routing keys are secrets: a repr in a traceback or a log shows how many, never what.
        return (
            "Serve(listen=%r, tokens=<%d hidden>, routing_keys=<%d hidden>, grafana=%r, templates=%r, rate_limit=%r)"
        ) % (
            self.listen,
            len(self.tokens),
            len(self.routing_keys),
            sorted(self.grafana),
            sorted(self.templates),
            self.rate_limit,
        )


class Config(NamedTuple):
    """The settings read from the configuration file (all None or empty when there is none)."""

    path: str | None = None
    port: str | None = None
    store: str | None = None
    store_password: str | None = None
    country: str | None = None
    max_parts: int | None = None
    pin: str | None = None
    pin_configured: bool = False
    receivers: Mapping[str, tuple[str, ...]] = {}
    serve: Serve = Serve()
    allowed_numbers: tuple[str, ...] = ()  # [numbers] allow, as written
    # Where serve and deliver --follow post their events: every [[webhooks]] table, in order.
    webhooks: tuple[_events.Receiver, ...] = ()
    # The quiet hours of the receivers that have them, by the receiver's name.
    quiet: Mapping[str, _escalation.QuietHours] = {}
    # [escalation.NAME]: the policies by name, each whole (a policy with an error in it is left out).
    escalation: Mapping[str, _escalation.Policy] = {}
    # An alert's severities, lowest first, and the lowest of them that quiet hours let through (None: none).
    severities: tuple[str, ...] = ()
    quiet_bypass: str | None = None

    def __repr__(self) -> str:
        return (
            "Config(path=%r, port=%r, store=%r, country=%r, max_parts=%r, receivers=%r, serve=%r, webhooks=%r, "
            "escalation=%r)"
        ) % (
            self.path,
            self.port,
            self.store,
            self.country,
            self.max_parts,
            sorted(self.receivers),
            self.serve,
            self.webhooks,
            sorted(self.escalation),
        )

    def receiver(self, name: str) -> tuple[str, ...]:
        """The numbers of a named receiver; ConfigError naming the known ones when there is no such receiver."""
        try:
            return self.receivers[name]
        except KeyError:
            known = ", ".join(sorted(self.receivers)) or "none"
            where = self.path or "no configuration file was found"
            raise ConfigError("receivers.%s" % name, "no such receiver (known: %s)" % known, where) from None


# -- finding the file ----------------------------------------------------------------------------------------------


def user_config_path() -> str:
    """The configuration file in the user's config folder, whether or not it exists."""
    if sys.platform.startswith(("linux", "freebsd", "openbsd", "netbsd", "cygwin")):
        # The XDG rule, written out: platformdirs gives the same folder here, but
        # every run of the program looks for this file, and importing it would
        # cost each of them its start-up.
        base = os.environ.get("XDG_CONFIG_HOME") or ""
        if not os.path.isabs(base):
            base = os.path.join(os.path.expanduser("~"), ".config")
        return os.path.join(base, "pelloran", "config.toml")
    import platformdirs

    return os.path.join(platformdirs.user_config_dir("pelloran", appauthor=False), "config.toml")


def find(path: str | None = None) -> str | None:
    """The configuration file to read: `path`, else $PELLORAN_CONFIG, else the user's, else the system's, else None.

    A file named by `path` or by the variable must exist, except the system's: the shipped units name it, and a
    host that has not written one runs on the defaults, as when no file is named. The two folders are only looked in.
    """
    for given, source in ((path, "--config"), (os.environ.get(CONFIG_VARIABLE), "$" + CONFIG_VARIABLE)):
        if given:
            if os.path.abspath(given) == SYSTEM_CONFIG and not os.path.lexists(given):
                return None
            if not os.path.isfile(given):
                raise ConfigError("", "no such configuration file (from %s)" % source, given)
            return given
    for candidate in (user_config_path(), SYSTEM_CONFIG):
        if os.path.isfile(candidate):
            return candidate
    return None


# -- reading and checking ------------------------------------------------------------------------------------------


def load(path: str | None = None) -> Config:
    """The configuration from `path` or the discovery order; Config() when there is no file.

    Raises ConfigError, naming the file and the key, for the first thing wrong with it.
    """
    found = find(path)
    if found is None:
        return Config()
    config, errors = _read(found)
    if errors:
        raise errors[0]
    return config


def check(path: str | None = None) -> list[ConfigError]:
    """Every error in the configuration from `path` or the discovery order (empty when it is sound)."""
    return read(path)[1]


def read(path: str | None = None) -> tuple[Config, list[ConfigError]]:
    """The configuration from `path` or the discovery order, with what could be read of it, and every error in it."""
    try:
        found = find(path)
    except ConfigError as error:
        return Config(), [error]
    if found is None:
        return Config(), []
    return _read(found)


def _parse(path: str) -> tuple[dict[str, Any], os.stat_result]:
    """The file's settings and its status, read from the one file that was judged (see `_trusted_files`)."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    content, status = trusted.read(path)
    return tomllib.loads(content.decode("utf-8")), status


_Check = Callable[[Any], Any]


class _Reader:
    """Walks one parsed file, collecting every error with its key instead of stopping at the first."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.errors: list[ConfigError] = []

    def error(self, key: str, problem: str) -> None:
        self.errors.append(ConfigError(key, problem, self.path))

    def table(self, data: Mapping[str, Any], prefix: str, keys: Mapping[str, _Check] | _Check) -> dict[str, Any]:
        """The checked values of one table; `keys` maps each known key to its check, or is one check for any key.

        Keys that name tables of their own (in `_TABLES`) are left for their own call.
        """
        values: dict[str, Any] = {}
        for key, value in data.items():
            name = prefix + key
            if name in _TABLES:
                continue
            check = keys if callable(keys) else keys.get(key)
            if check is None:
                assert not callable(keys)
                known = sorted(set(keys) | {table[len(prefix) :] for table in _TABLES if table.startswith(prefix)})
                self.error(name, "unknown key (known here: %s)" % ", ".join(known))
                continue
            try:
                values[key] = check(value)
            except ValueError as problem:
                self.error(name, str(problem))
        return values

    def sub_table(self, data: Mapping[str, Any], key: str, prefix: str = "") -> Mapping[str, Any]:
        value = data.get(key, {})
        if not isinstance(value, dict):
            self.error(prefix + key, "must be a table ([%s%s])" % (prefix, key))
            return {}
        return value


def _text(value: Any) -> str:
    if not isinstance(value, str) or not value.strip():
        raise ValueError("must be a non-empty string")
    return value


def _positive_int(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError("must be a whole number above 0")
    return int(value)


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError("must be true or false")
    return value


def _seconds(value: Any) -> float:
    return _durations.seconds(value)


def _country(value: Any) -> str:
    if not isinstance(value, str) or len(value) != 2 or not value.isascii() or not value.isalpha():
        raise ValueError('must be a two-letter country code, such as "GB"')
    return value.upper()


def _numbers(value: Any) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not value:
        raise ValueError("must be a phone number or a non-empty list of them")
    if not all(isinstance(number, str) and number.strip() for number in value):
        raise ValueError('must hold phone numbers as strings, such as "+447700900123"')
    return tuple(value)


def _names(value: Any) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not value or not all(isinstance(name, str) and name.strip() for name in value):
        raise ValueError("must be a non-empty list of non-empty strings")
    if len(set(value)) != len(value):
        raise ValueError("names %s twice" % next(name for name in value if value.count(name) > 1))
    return tuple(value)


def _count(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError("must be a whole number, 0 or above")
    return int(value)


def _steps(value: Any) -> list[dict[str, Any]]:
    if not isinstance(value, list) or not value or not all(isinstance(step, dict) for step in value):
        raise ValueError(
            'must be a non-empty list of steps, each a table such as { notify = ["oncall"], after = "5m" }'
        )
    return value


def _short_numbers(value: Any) -> tuple[str, ...]:
    """[numbers] allow: phone numbers, none of them an emergency number, which no list can allow."""
    numbers = _numbers(value)
    try:
        _phone_numbers.allowed(numbers)
    except _phone_numbers.BadNumber as exc:
        raise ValueError(str(exc)) from None
    return numbers


def _tokens(value: Any) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(token, str) and token.strip() for token in value):
        raise ValueError("must be a token or a list of tokens (non-empty strings)")
    return tuple(token.strip() for token in value)


def _secret_file(value: Any) -> str:
    try:
        return read_secret_file(_text(value))
    except ConfigError as error:
        raise ValueError("%s: %s" % (value, error.problem)) from None


def _url(value: Any) -> str:
    import urllib.parse

    text = _text(value)
    try:
        parts = urllib.parse.urlsplit(text)
        parts.port  # noqa: B018 - raises ValueError for a port that is none
    except ValueError:
        raise ValueError("must be an http:// or https:// URL") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("must be an http:// or https:// URL with a host")
    return text


def _event_names(value: Any) -> tuple[str, ...]:
    known = ", ".join(_events.NAMES)
    if not isinstance(value, list) or not value or not all(isinstance(name, str) for name in value):
        raise ValueError("must be a non-empty list of event names (known: %s)" % known)
    unknown = [name for name in value if name not in _events.NAMES]
    if unknown:
        raise ValueError("no such event: %s (known: %s)" % (", ".join(unknown), known))
    return tuple(dict.fromkeys(value))


def _templates(value: Any) -> dict[str, str]:
    if not isinstance(value, dict):
        raise ValueError("must be a table of template texts")
    for key, text in value.items():
        if not isinstance(text, str):
            raise ValueError("%s must be a string" % key)
    return dict(value)


# The keys of each table, with the check each value must pass; the tables that
# hold tables of their own are read by their own calls.
_TABLES = {
    "receivers",
    "numbers",
    "serve",
    "serve.rate_limit",
    "serve.limits",
    "serve.grafana",
    "webhooks",
    "escalation",
}
_TOP: dict[str, _Check] = {
    "port": _text,
    "store": _text,
    "store_password": _text,
    "store_password_file": _secret_file,
    "country": _country,
    "max_parts": _positive_int,
    "pin": _text,
    "pin_file": _secret_file,
    # Not the PIN: that one is given to the senders somewhere (a credential, a file) that a monitoring check
    # running as its own user cannot read, and need not.
    "pin_configured": _flag,
    "severities": _names,
    "quiet_bypass": _text,
}
_SERVE: dict[str, _Check] = {
    "listen": _text,
    "tokens": _tokens,
    "token_file": _secret_file,
    "routing_key_file": _secret_file,
    "templates": _templates,
}
_GRAFANA: dict[str, _Check] = {
    "signature_secret_file": _secret_file,
    "signature_header": _text,
    "timestamp_header": _text,
}
_RATE_LIMIT: dict[str, _Check] = {"messages": _positive_int, "window": _seconds, "dedupe": _seconds}
_LIMITS: dict[str, _Check] = {
    "recipients_per_request": _positive_int,
    "messages_per_request": _positive_int,
    "per_token_per_minute": _positive_int,
}
_RECEIVER: dict[str, _Check] = {
    "numbers": _numbers,
    "quiet": _escalation.day_span,
    "timezone": _escalation.time_zone,
}
_POLICY: dict[str, _Check] = {"steps": _steps, "repeat": _count}
_STEP: dict[str, _Check] = {"notify": _names, "after": _seconds, "call": _flag}
_WEBHOOK: dict[str, _Check] = {"url": _url, "events": _event_names, "secret_file": _secret_file}

# Each secret kept in the file itself, and the key that names a file holding it instead.
_SECRETS = (("", "pin", "pin_file"), ("", "store_password", "store_password_file"), ("serve.", "tokens", "token_file"))


def _read(path: str) -> tuple[Config, list[ConfigError]]:
    reader = _Reader(path)
    try:
        data, status = _parse(path)
    except trusted.Untrusted as error:
        return Config(path=path), [ConfigError("", error.reasons, path)]
    except OSError as error:
        return Config(path=path), [ConfigError("", "cannot read it: %s" % (error.strerror or error), path)]
    except ValueError as error:  # tomllib.TOMLDecodeError
        return Config(path=path), [ConfigError("", "not valid TOML: %s" % error, path)]
    top = reader.table(data, "", _TOP)
    receiver_tables = reader.sub_table(data, "receivers")
    receivers, quiet = _receivers(reader, receiver_tables)
    numbers = reader.table(reader.sub_table(data, "numbers"), "numbers.", {"allow": _short_numbers})
    policies = _policies(reader, data, set(receiver_tables), top.get("country"), numbers.get("allow", ()))
    severities = top.get("severities", ())
    if "quiet_bypass" in top and top["quiet_bypass"] not in severities:
        reader.error("quiet_bypass", "names no severity of severities (%s)" % (", ".join(severities) or "none given"))
    serve_data = reader.sub_table(data, "serve")
    serve = reader.table(serve_data, "serve.", _SERVE)
    rate = reader.table(reader.sub_table(serve_data, "rate_limit", "serve."), "serve.rate_limit.", _RATE_LIMIT)
    limits = reader.table(reader.sub_table(serve_data, "limits", "serve."), "serve.limits.", _LIMITS)
    webhooks = _webhooks(reader, data.get("webhooks", []))
    grafana = reader.table(reader.sub_table(serve_data, "grafana", "serve."), "serve.grafana.", _GRAFANA)
    if "signature_secret_file" in grafana:
        grafana["signature_secret"] = grafana.pop("signature_secret_file")
    elif grafana:
        reader.error("serve.grafana", "names no signature_secret_file: without a secret nothing is checked")

    exposed = trusted.exposed(status, path)
    for prefix, plain, from_file in _SECRETS:
        values = serve if prefix else top
        if plain in values and exposed:
            reader.error(prefix + plain, "is a secret, and %s" % exposed)
        if plain in values and from_file in values:
            reader.error(prefix + from_file, "give %s or %s, not both" % (plain, from_file))
    # A password written into the store's URL is as much a secret as store_password.
    if "store" in top and exposed and redacted(top["store"]) != top["store"]:
        reader.error("store", "holds a password, and %s" % exposed)

    tokens = serve.get("tokens", ())
    if "token_file" in serve:
        tokens = tuple(line.strip() for line in serve["token_file"].splitlines() if line.strip())
    routing_keys = _routing_keys(serve.get("routing_key_file", ""), receivers, reader)
    config = Config(
        path=path,
        port=top.get("port"),
        store=top.get("store"),
        store_password=top.get("store_password", top.get("store_password_file")),
        country=top.get("country"),
        max_parts=top.get("max_parts"),
        pin=top.get("pin", top.get("pin_file")),
        pin_configured=top.get("pin_configured", False),
        receivers=receivers,
        allowed_numbers=numbers.get("allow", ()),
        serve=Serve(
            listen=serve.get("listen"),
            tokens=tokens,
            templates=serve.get("templates", {}),
            rate_limit=RateLimit(**rate),
            limits=limits,
            routing_keys=routing_keys,
            grafana=grafana,
        ),
        webhooks=webhooks,
        quiet=quiet,
        escalation=policies,
        severities=severities,
        quiet_bypass=top.get("quiet_bypass"),
    )
    return config, reader.errors


def _receivers(
    reader: _Reader, tables: Mapping[str, Any]
) -> tuple[dict[str, tuple[str, ...]], dict[str, _escalation.QuietHours]]:
    """The numbers of every receiver, whether written as a list or as a table, and the quiet hours of those whose
    table gives them."""
    numbers: dict[str, tuple[str, ...]] = {}
    quiet: dict[str, _escalation.QuietHours] = {}
    for name, value in tables.items():
        key = "receivers." + name
        if not isinstance(value, dict):
            numbers.update(reader.table({name: value}, "receivers.", _numbers))
            continue
        values = reader.table(value, key + ".", _RECEIVER)
        if "numbers" not in value:
            reader.error(key, "needs numbers")
        if "quiet" in value and "timezone" not in value:
            reader.error(key + ".quiet", 'needs a timezone beside it, the receiver\'s clock (such as "Europe/London")')
        if "timezone" in value and "quiet" not in value:
            reader.error(key + ".timezone", "gives no quiet hours to keep on its clock")
        if "numbers" in values:
            numbers[name] = values["numbers"]
        if "quiet" in values and "timezone" in values:
            start, end = values["quiet"]
            quiet[name] = _escalation.QuietHours(start, end, value["timezone"])
    return numbers, quiet


def _policies(
    reader: _Reader, data: Mapping[str, Any], receivers: set[str], country: str | None, allow: tuple[str, ...]
) -> dict[str, _escalation.Policy]:
    """The escalation policies of [escalation.NAME]; each step tells receivers by name or numbers, held to the rule
    that every number sent to is held to. A policy with an error in it is left out."""
    try:
        allowed = _phone_numbers.allowed(allow, country)
    except _phone_numbers.BadNumber:  # said under [numbers] allow
        allowed = frozenset()
    policies: dict[str, _escalation.Policy] = {}
    for name, table in reader.sub_table(data, "escalation").items():
        key = "escalation." + name
        if not isinstance(table, dict):
            reader.error(key, "must be a table ([%s])" % key)
            continue
        errors = len(reader.errors)
        values = reader.table(table, key + ".", _POLICY)
        if "steps" not in table:
            reader.error(key, "needs steps")
        steps = []
        for number, step in enumerate(values.get("steps", ()), 1):
            where = "%s.steps[%d]" % (key, number)
            fields = reader.table(step, where + ".", _STEP)
            missing = [field for field in ("notify", "after") if field not in step]
            if missing:
                reader.error(where, "needs %s" % " and ".join(missing))
            for entry in fields.get("notify", ()):
                problem = _recipient_problem(entry, receivers, country, allowed)
                if problem:
                    reader.error(where + ".notify", problem)
            steps.append(
                _escalation.Step(fields.get("notify", ()), fields.get("after", 0.0), fields.get("call", False))
            )
        if len(reader.errors) == errors:
            policies[name] = _escalation.Policy(tuple(steps), values.get("repeat", 0))
    return policies


def _recipient_problem(entry: str, receivers: set[str], country: str | None, allowed: frozenset[str]) -> str | None:
    """What is wrong with a step's `entry`, a receiver's name or a number; None when nothing is."""
    if entry in receivers:
        return None
    if not any(character.isdigit() for character in entry):
        known = ", ".join(sorted(receivers)) or "none"
        return "%r is no receiver of [receivers] (known: %s) and no phone number" % (entry, known)
    try:
        _phone_numbers.recipient(entry, country, allowed)
    except _phone_numbers.BadNumber as exc:
        return str(exc)
    return None


def _routing_keys(text: str, receivers: Mapping[str, Any], reader: _Reader) -> dict[str, str]:
    """The routing keys of a routing key file: `KEY NAME` a line, NAME a receiver; blank lines and # comments aside.
    An error names the line, never the key."""
    keys: dict[str, str] = {}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        where = "line %d" % number
        if len(fields) != 2:
            reader.error("serve.routing_key_file", "%s must be a routing key and a receiver's name" % where)
        elif fields[1] not in receivers:
            reader.error("serve.routing_key_file", "%s names no receiver of [receivers]" % where)
        elif fields[0] in keys:
            reader.error("serve.routing_key_file", "%s gives a routing key a second time" % where)
        else:
            keys[fields[0]] = fields[1]
    return keys


def _webhooks(reader: _Reader, tables: Any) -> tuple[_events.Receiver, ...]:
    """The receivers of events, one per [[webhooks]] table, each with every key it needs, no two at one URL."""
    if not isinstance(tables, list) or not all(isinstance(table, dict) for table in tables):
        reader.error("webhooks", "must be tables, each written [[webhooks]]")
        return ()
    found: list[_events.Receiver] = []
    for number, table in enumerate(tables, 1):
        prefix = "webhooks[%d]" % number
        values = reader.table(table, prefix + ".", _WEBHOOK)
        missing = [key for key in _WEBHOOK if key not in table]
        if missing:
            reader.error(prefix, "needs %s" % ", ".join(missing))
        if len(values) < len(_WEBHOOK):
            continue
        if any(receiver.url == values["url"] for receiver in found):
            reader.error(prefix + ".url", "another [[webhooks]] table has the same URL")
            continue
        found.append(_events.Receiver(values["url"], values["events"], values["secret_file"]))
    return tuple(found)


# -- secrets -------------------------------------------------------------------------------------------------------


def read_secret_file(path: str) -> str:
    """The secret kept in the file `path`, without its line end; ConfigError when it is missing, empty or untrusted."""
    try:
        text = trusted.read(path, secret=True)[0].decode("utf-8")
    except trusted.Untrusted as error:
        raise ConfigError("", error.reasons, path) from None
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise ConfigError("", "cannot read the secret: %s" % reason, path) from None
    text = text.rstrip("\r\n")
    if not text.strip():
        raise ConfigError("", "the secret file is empty", path)
    return text


def _credential(name: str) -> str | None:
    """The systemd credential `name` (LoadCredential=), when the service was given one."""
    folder = os.environ.get(CREDENTIALS_VARIABLE)
    if not folder:
        return None
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    return read_secret_file(path)


def _from_variable_or_file(variable: str, file_variable: str) -> str | None:
    value = os.environ.get(variable)
    if value:
        return value
    path = os.environ.get(file_variable)
    if path:
        try:
            return read_secret_file(path)
        except ConfigError as error:
            raise ConfigError("", "%s (from $%s)" % (error.problem, file_variable), path) from None
    return None


def pin(config: Config) -> str | None:
    """The SIM PIN: $PELLORAN_PIN, else the file $PELLORAN_PIN_FILE, else the credential `pin`, else the config's.

    `--ask-pin` comes before all of these; the program asks for it itself.
    """
    return _from_variable_or_file(PIN_VARIABLE, PIN_FILE_VARIABLE) or _credential(PIN_CREDENTIAL) or config.pin


def store_password(config: Config) -> str | None:
    """The outbox store's password: $PELLORAN_STORE_PASSWORD, its _FILE variant, the credential, else the config's."""
    return (
        _from_variable_or_file(STORE_PASSWORD_VARIABLE, STORE_PASSWORD_FILE_VARIABLE)
        or _credential(STORE_PASSWORD_CREDENTIAL)
        or config.store_password
    )


def tokens(config: Config) -> tuple[str, ...]:
    """The gateway's bearer tokens: the config's, and those of the credential `tokens` (one a line)."""
    from_credential = _credential(TOKENS_CREDENTIAL)
    extra = tuple(line.strip() for line in (from_credential or "").splitlines() if line.strip())
    return config.serve.tokens + tuple(token for token in extra if token not in config.serve.tokens)


# -- what the file gives a command ---------------------------------------------------------------------------------


def add_option(parser: argparse.ArgumentParser) -> None:
    """--config, for every command that reads the configuration file."""
    parser.add_argument(
        "--config",
        metavar="FILE",
        help="the configuration file (default: $%s, else %s, else %s, if they exist)"
        % (CONFIG_VARIABLE, _shown(user_config_path()), SYSTEM_CONFIG),
    )


def _shown(path: str) -> str:
    home = os.path.expanduser("~")
    return "~" + path[len(home) :] if home not in ("", "/") and path.startswith(home + os.sep) else path


def pin_of(options: argparse.Namespace) -> str | None:
    """The PIN from the environment, a file, a credential or the configuration file (see `pin`); a Failure if unusable."""
    from pelloran._cli.program import Failure

    try:
        return pin(getattr(options, "configuration", None) or Config())
    except ConfigError as error:
        raise Failure(str(error)) from None
