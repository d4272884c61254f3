"""Stand-in for the program's config module until it lands: the same names, read from the same TOML keys."""

from __future__ import annotations

import dataclasses
import os
import sys
from collections.abc import Mapping
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


class ConfigError(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class RateLimit:
    messages: int = 10
    window: float = 600.0
    dedupe: float = 300.0


@dataclasses.dataclass(frozen=True)
class Serve:
    listen: str | None = None
    tokens: tuple[str, ...] = ()
    templates: Mapping[str, str] = dataclasses.field(default_factory=dict)
    rate_limit: RateLimit = RateLimit()


@dataclasses.dataclass(frozen=True)
class Config:
    receivers: Mapping[str, tuple[str, ...]] = dataclasses.field(default_factory=dict)
    serve: Serve = Serve()
    store: str | None = None
    port: str | None = None
    max_parts: int | None = None
    country: str | None = None
    pin: str | None = None


def load(path: str | None) -> Config:
    path = path or os.environ.get("PELLORAN_CONFIG")
    if not path:
        return Config()
    try:
        with open(path, "rb") as stream:
            data: dict[str, Any] = tomllib.load(stream)
    except (OSError, tomllib.TOMLDecodeError) as exc:
        raise ConfigError("%s: %s" % (path, exc)) from None
    serve = data.get("serve", {})
    tokens = list(serve.get("tokens", []))
    if "token_file" in serve:
        with open(serve["token_file"], encoding="utf-8") as stream:
            tokens.append(stream.read().strip())
    return Config(
        receivers={name: tuple(numbers) for name, numbers in data.get("receivers", {}).items()},
        serve=Serve(
            listen=serve.get("listen"),
            tokens=tuple(tokens),
            templates=dict(serve.get("templates", {})),
            rate_limit=RateLimit(**serve.get("rate_limit", {})),
        ),
        store=data.get("store"),
        port=data.get("port"),
        max_parts=data.get("max_parts"),
        country=data.get("country"),
        pin=data.get("pin"),
    )


def check(path: str) -> list[ConfigError]:
    try:
        load(path)
    except (ConfigError, TypeError, ValueError) as exc:
        return [ConfigError(str(exc))]
    return []
