"""The PIN masked in text that is written anywhere: the program's lines, its log, the outbox's stored errors."""

import re
from collections.abc import Iterable
from typing import Optional, Union

MASK = "****"
# The argument of AT+CPIN, quoted or not, and a second one (a PUK and a new PIN).
_CPIN = re.compile(r"""(AT\+CPIN=)(?:"[^"]*"(?:,"[^"]*")?|[^\s'",\]]*)""", re.IGNORECASE)


def mask(text: str, secrets: Union[Optional[str], Iterable[str]]) -> str:
    """`text` with each secret (a PIN, or several) and every AT+CPIN argument replaced by ****."""
    for secret in [secrets] if secrets is None or isinstance(secrets, str) else secrets:
        if secret:
            text = text.replace(secret, MASK)
    return _CPIN.sub(r'\1"' + MASK + '"', text)
