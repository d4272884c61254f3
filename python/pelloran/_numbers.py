"""Recipients' numbers as people write them, made into what the modem sends to: one rule for the program and the outbox.

- Spaces, dots, dashes, slashes and parentheses are dropped, and a leading "00" becomes "+"; in an international
  number a bracketed trunk prefix, "+44 (0)20 ...", is dropped too.
- A number with "+" is sent in that international form.
- A national number ("07700 900123") is made international only when a default country is given (``--country GB``,
  ``PELLORAN_COUNTRY``, the configuration's ``country``); otherwise it is sent as written, since national numbers
  and short codes are destinations too. With a country, a short code of that country stays as written.
- An emergency number (112, 911, 999, 000, 110, 119, 118, 08 and every other that the numbering data knows) is
  always refused; a number of fewer than 7 digits only when the configuration lists it (`[numbers] allow`).
- What cannot be a number is refused with a sentence: letters or other signs, a "+" inside, more digits than an
  international number (15) or a GSM address (20) has, or, with a country, a length no number of it has.

The national rules (trunk prefixes, calling codes, possible lengths, short codes of some 240 regions) come from
phonenumbers (Google's libphonenumber data; the "lite" distribution, without the geocoding data), imported only
when a national number meets a country.
"""

from __future__ import annotations

import os
import re
from collections.abc import Collection, Iterable

__all__ = [
    "COUNTRY_VARIABLE",
    "EMERGENCY",
    "SHORT_DIGITS",
    "BadNumber",
    "ShortNumber",
    "allowed",
    "country_code",
    "default_country",
    "is_emergency",
    "recipient",
]

COUNTRY_VARIABLE = "PELLORAN_COUNTRY"

# Separators people put in numbers; the no-break spaces come with numbers copied from web pages and documents.
_SEPARATORS = re.compile(r"[\s.\-/()\u00a0\u2007\u202f\u2010\u2011\u2012\u2013]+")
_DIGITS = re.compile(r"\+?[0-9]+")
# E.164 gives an international number at most 15 digits; a GSM address field holds at most 20.
MAX_INTERNATIONAL = 15
MAX_NATIONAL = 20
# A number with fewer digits (the country code's included) is a short code: a service, a premium-rate number, an
# emergency line. Such a number is sent to only when the configuration lists it, and never when it is an emergency
# number, whatever lists it: an alert or a script's mistake must not reach 112.
SHORT_DIGITS = 7
# The emergency numbers refused whatever the numbering data says; the data (phonenumbers' short-number metadata of
# every region) adds the others.
EMERGENCY = frozenset({"000", "08", "110", "112", "118", "119", "911", "999"})


class BadNumber(ValueError):
    """A number or a country that cannot be one; the message is a sentence for the user."""


class ShortNumber(BadNumber):
    """A short code that the configuration does not allow; the message says how to allow it."""


def country_code(code: str) -> str:
    """A default country as its two-letter code (ISO 3166-1, any case), checked against the numbering data."""
    region = code.strip().upper()
    if re.fullmatch(r"[A-Z]{2}", region):
        import phonenumbers

        if phonenumbers.country_code_for_region(region):
            return region
    raise BadNumber(
        "%r is not a country code this program knows: give the two letters of ISO 3166-1, for example GB, US or DE"
        % code
    )


def default_country() -> str | None:
    """The country of PELLORAN_COUNTRY, if it is set; BadNumber if it is not a country."""
    value = os.environ.get(COUNTRY_VARIABLE, "").strip()
    if not value:
        return None
    try:
        return country_code(value)
    except BadNumber as exc:
        raise BadNumber("%s=%s: %s" % (COUNTRY_VARIABLE, value, exc)) from None


def recipient(number: str, country: str | None = None, allow: Collection[str] = ()) -> str:
    """The number to send to, from `number` as written; `country` (two letters) makes national numbers
    international. BadNumber, with a sentence, for what cannot be a number or is an emergency number; ShortNumber
    for a number of fewer than SHORT_DIGITS digits that `allow` (numbers as `allowed` makes them) does not list."""
    made = _made(number, country)
    if _emergency(number, made):
        raise BadNumber("the phone number %r is an emergency number; no message is ever sent to one" % number)
    if len(made.lstrip("+")) < SHORT_DIGITS and made not in allow:
        raise ShortNumber(
            "the phone number %r has fewer than %d digits: a short code (a service, a premium-rate number) is sent "
            'to only when the configuration lists it: [numbers] allow = ["%s"]' % (number, SHORT_DIGITS, made)
        )
    return made


def allowed(numbers: Iterable[str], country: str | None = None) -> frozenset[str]:
    """The short numbers of the configuration's `[numbers] allow`, each made as `recipient` makes it; BadNumber
    for one that cannot be a number or that is an emergency number, which no list can allow."""
    made = set()
    for number in numbers:
        each = _made(number, country)
        if _emergency(number, each):
            raise BadNumber("the phone number %r is an emergency number; no list can allow it" % number)
        made.add(each)
    return frozenset(made)


def is_emergency(number: str) -> bool:
    """True for an emergency number (112, 911, 999, 000, 110, 119, 118, 08...), as made by `recipient`: one of
    EMERGENCY, or one that any region's numbering data calls an emergency number, written alone or after an
    international number's country code."""
    digits = number.lstrip("+")
    if len(digits) >= SHORT_DIGITS:
        return False
    if digits in EMERGENCY:
        return True
    import phonenumbers

    candidates = {digits}
    if number.startswith("+"):
        try:
            parsed = phonenumbers.parse(number, None)
        except phonenumbers.NumberParseException:
            parsed = None
        if parsed is not None and parsed.national_number:
            candidates.add(phonenumbers.national_significant_number(parsed))
    return any(
        phonenumbers.is_emergency_number(candidate, region)
        for candidate in candidates
        for region in phonenumbers.SUPPORTED_SHORT_REGIONS
    )


def _emergency(written: str, made: str) -> bool:
    # "000" as written is Australia's emergency number, though a leading "00" makes it "+0".
    return is_emergency(made) or is_emergency(_SEPARATORS.sub("", written.strip()))


def _made(number: str, country: str | None) -> str:
    if not isinstance(number, str):
        raise TypeError("a phone number is text, not %s" % type(number).__name__)
    written = number.strip()
    if written.startswith(("+", "00")):
        # "+44 (0)20 ...": the bracketed trunk prefix is dialled only from inside the country.
        written = written.replace("(0)", "")
    digits = _SEPARATORS.sub("", written)
    if not digits:
        raise BadNumber("the phone number is empty")
    if not _DIGITS.fullmatch(digits):
        raise BadNumber("the phone number %r %s" % (number, _fault(digits)))
    if digits.startswith("00"):
        digits = "+" + digits[2:]
    if digits.startswith("+"):
        if not 1 <= len(digits) - 1 <= MAX_INTERNATIONAL:
            raise BadNumber(
                "the phone number %r has %d digits after the country code's '+'; an international number has "
                "1 to %d" % (number, len(digits) - 1, MAX_INTERNATIONAL)
            )
        return digits
    if len(digits) > MAX_NATIONAL:
        raise BadNumber(
            "the phone number %r has %d digits; a number has at most %d" % (number, len(digits), MAX_NATIONAL)
        )
    if country is None:
        return digits
    return _international(number, digits, country)


def _fault(digits: str) -> str:
    for index, char in enumerate(digits):
        if char == "+" and index > 0:
            return "has a '+' after its start; only the country code's '+' may lead it"
        if char != "+" and not "0" <= char <= "9":
            what = "a letter" if char.isalpha() else "a sign that no number holds"
            return "holds %r, %s; a number is digits with an optional leading '+' (for example +44 7700 900123)" % (
                char,
                what,
            )
    return "is not a number"


def _international(number: str, digits: str, region: str) -> str:
    import phonenumbers

    try:
        parsed = phonenumbers.parse(digits, region)
    except phonenumbers.NumberParseException as exc:
        raise BadNumber("the phone number %r is not a number in %s: %s" % (number, region, exc)) from None
    reason = phonenumbers.is_possible_number_with_reason(parsed)
    if reason == phonenumbers.ValidationResult.IS_POSSIBLE:
        return str(phonenumbers.format_number(parsed, phonenumbers.PhoneNumberFormat.E164))
    if (
        reason == phonenumbers.ValidationResult.IS_POSSIBLE_LOCAL_ONLY
        or phonenumbers.is_possible_short_number_for_region(parsed, region)
    ):
        # A short code, or a local number without its area code: the network of the SIM knows what it means.
        return digits
    why = {
        phonenumbers.ValidationResult.TOO_SHORT: "too short",
        phonenumbers.ValidationResult.TOO_LONG: "too long",
    }.get(reason, "of a length no number there has")
    raise BadNumber(
        "the phone number %r is %s for a number in %s (the default country); give it with its country code, "
        "as +CC..." % (number, why, region)
    )
