"""A command's settings, each taken in one order: the command line, then the environment, then the configuration file.

Every setting that may come from more than one place is a row of SETTINGS,
and `value` is the one place that order is written. `apply` reads the
configuration file once for a run and fills, for each setting the command
has an option for, the option that the command line left unset; a command
that needs a setting it has no option for (`serve` and the default country)
asks `value`, and gets the same answer as a command that has one.

The secrets (the PIN, the store's password, the tokens) have more places
than three, and their own order: `config.pin` and its neighbours.
"""

from __future__ import annotations

import argparse
import os
from typing import Any, Callable, NamedTuple

from pelloran import _numbers
from pelloran._cli import config
from pelloran._cli.program import Failure
from pelloran._outbox_store import STORE_VARIABLE


class Setting(NamedTuple):
    """Where a setting comes from besides its option: the environment (None: never), the configuration file."""

    environment: Callable[[], Any] | None
    configured: Callable[[config.Config], Any]


def _store_variable() -> str | None:
    return os.environ.get(STORE_VARIABLE) or None


def _configured_country(configuration: config.Config) -> str | None:
    return None if configuration.country is None else _numbers.country_code(configuration.country)


# Each setting by the name of its option (the attribute argparse gives it).
SETTINGS = {
    "port": Setting(None, lambda configuration: configuration.port),
    "store": Setting(_store_variable, lambda configuration: configuration.store),
    "country": Setting(_numbers.default_country, _configured_country),
    "max_parts": Setting(None, lambda configuration: configuration.max_parts),
    "listen": Setting(None, lambda configuration: configuration.serve.listen),
}


def value(options: argparse.Namespace, name: str) -> Any:
    """The setting `name`: the command line's, else the environment's, else the configuration file's, else None.

    A value that cannot serve (a country that is none) is a Failure naming where it came from.
    """
    given = getattr(options, name, None)
    if given is not None:
        return given
    setting = SETTINGS[name]
    try:
        if setting.environment is not None:
            found = setting.environment()
            if found is not None:
                return found
        return setting.configured(configuration(options))
    except ValueError as exc:  # _numbers.BadNumber
        raise Failure(str(exc)) from None


def file_errors(configuration: config.Config) -> list[str]:
    """What a run would refuse in the file's settings that the file's own check lets through (a country that the
    numbering data does not know), each with its setting's name."""
    errors = []
    for name, setting in SETTINGS.items():
        try:
            setting.configured(configuration)
        except ValueError as exc:
            errors.append("%s: %s: %s" % (configuration.path, name, exc))
    return errors


def configuration(options: argparse.Namespace) -> config.Config:
    """The configuration file's settings as `apply` read them (none before it, or for a command without --config)."""
    found = getattr(options, "configuration", None)
    return found if found is not None else config.Config()


def apply(options: argparse.Namespace) -> config.Config:
    """Reads the configuration file (--config, or where it is looked for) and settles the command's options from it.

    Each option the command has and the command line left unset gets its
    setting's `value`. The file's configuration is kept on the options as
    `configuration` for what is read later (the PIN, the receivers).
    """
    try:
        loaded = config.load(options.config)
    except config.ConfigError as error:
        raise Failure(str(error)) from None
    options.configuration = loaded
    for name in SETTINGS:
        if hasattr(options, name):
            setattr(options, name, value(options, name))
    return loaded
