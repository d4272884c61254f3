"""Grafana's webhook signature: a hex HMAC-SHA256 of the body, or of `TIMESTAMP:BODY` when Grafana sends a
timestamp header, keyed with a secret the gateway and Grafana share.

The body is signed as it arrives, chunk by chunk, beside its parsing; the signature is checked once the whole body
is in and before anything of it is stored. A timestamp far from the gateway's clock is refused, so that a signed
notification replayed later is not sent again.
"""

from __future__ import annotations

import dataclasses
import hashlib
import hmac
from collections.abc import Mapping

DEFAULT_HEADER = "X-Grafana-Alerting-Signature"
# How far a signed timestamp may be from the gateway's clock, either way, in seconds.
FRESH_SECONDS = 300


class BadSignature(ValueError):
    """A request whose signature is missing or does not match; the message says which header, never the secret."""


@dataclasses.dataclass(frozen=True)
class Signature:
    """The `[serve.grafana]` settings: the shared secret, the header carrying the signature, and the header carrying
    the timestamp that is signed with the body (None: the body alone is signed)."""

    secret: bytes = dataclasses.field(repr=False)
    header: str = DEFAULT_HEADER
    timestamp_header: str | None = None

    def verifier(self, headers: Mapping[str, str], now: float) -> Verifier:
        """A verifier for one request's body; BadSignature when its headers already fail (`now`: the wall clock)."""
        given = headers.get(self.header, "").strip().lower()
        if not given:
            raise BadSignature("the %s header is missing: the gateway checks Grafana's signature" % self.header)
        mac = hmac.new(self.secret, digestmod=hashlib.sha256)
        if self.timestamp_header is not None:
            stamp = headers.get(self.timestamp_header, "").strip()
            if not stamp.isdigit() or not stamp.isascii():
                raise BadSignature("the %s header must be the time in seconds since 1970" % self.timestamp_header)
            if abs(int(stamp) - now) > FRESH_SECONDS:
                raise BadSignature(
                    "the %s header is more than %d s from the gateway's clock" % (self.timestamp_header, FRESH_SECONDS)
                )
            mac.update(stamp.encode("ascii") + b":")
        return Verifier(mac, given, self.header)


class Verifier:
    """Signs one body as it arrives: `update` with each chunk, then `check`."""

    def __init__(self, mac: hmac.HMAC, given: str, header: str) -> None:
        self._mac = mac
        self._given = given
        self._header = header

    def update(self, chunk: bytes) -> None:
        self._mac.update(chunk)

    def check(self) -> None:
        """BadSignature unless the signature given matches the body's."""
        if not hmac.compare_digest(self._mac.hexdigest().encode("ascii"), self._given.encode("utf-8", "replace")):
            raise BadSignature(
                "the %s header does not match the body signed with [serve.grafana]'s secret" % self._header
            )
