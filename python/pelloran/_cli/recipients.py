"""Send's recipients: each number as written on the command line, checked, then made into the number sent to."""

from __future__ import annotations

import argparse
from collections.abc import Collection, Sequence
from typing import Any

from pelloran import _numbers
from pelloran._cli import config
from pelloran._cli.program import Failure


def phone_number(text: str) -> str:
    """argparse type for a recipient: a number as people write it, checked by the program's one number rule.

    The number is kept as written; `recipients` makes it the number sent to, once the default country is known.
    """
    try:
        _numbers.recipient(text)
    except _numbers.ShortNumber:
        pass  # whether the configuration allows it is known once the file is read
    except _numbers.BadNumber as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def country_code(text: str) -> str:
    """argparse type for --country."""
    try:
        return _numbers.country_code(text)
    except _numbers.BadNumber as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def allowed(configuration: config.Config, country: str | None) -> frozenset[str]:
    """The short numbers the configuration's `[numbers] allow` lists, made as the numbers sent to are; a Failure
    naming the file for one that cannot be a number or is an emergency number."""
    try:
        return _numbers.allowed(configuration.allowed_numbers, country)
    except _numbers.BadNumber as exc:
        raise Failure("%s: numbers.allow: %s" % (configuration.path, exc)) from None


def recipients(written: Sequence[str], country: str | None, allow: Collection[str] = ()) -> list[str]:
    """The numbers to send to, from the numbers as written, national ones made international for `country` (the
    setting's, see `settings`), if any, short ones only when `allow` lists them; a Failure naming the first that
    cannot be one."""
    try:
        return [_numbers.recipient(number, country, allow) for number in written]
    except _numbers.BadNumber as exc:
        raise Failure(str(exc)) from None


class ListReceivers(argparse.Action):
    """--list-receivers: the names of the configuration file's receivers, one a line, then exit; what the shell
    completions of --to ask for. Hidden from --help: it is for them, not for people."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=argparse.SUPPRESS)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        try:
            names = sorted(config.load(getattr(namespace, "config", None)).receivers)
        except config.ConfigError:
            names = []  # a completion has no one to tell; the command itself will say what is wrong
        for name in names:
            print(name)
        parser.exit(0)
