"""Recipients' numbers as people write them, made into what the modem sends to: one rule for the program and the outbox.

- Spaces, dots, dashes, slashes and parentheses are dropped, and a leading "00" becomes "+"; in an international
  number a bracketed trunk prefix, "+44 (0)20 ...", is dropped too.
- A number with "+" is sent in that international form.
- A national number ("07700 900123") is made international only when a default country is given (``--country GB``,
  ``PELLORAN_COUNTRY``, the configuration's ``country``); otherwise it is sent as written, since national numbers
  and short codes are destinations too. With a country, a short code of that country stays as written.
- What cannot be a number is refused with a sentence: letters or other signs, a "+" inside, more digits than an
  international number (15) or a GSM address (20) has, or, with a country, a length no number of it has.

The national rules (trunk prefixes, calling codes, possible lengths, short codes of some 240 regions) come from
phonenumbers (Google's libphonenumber data; the "lite" distribution, without the geocoding data), imported only
when a national number meets a country.
"""

from __future__ import annotations

import os
import re

__all__ = ["COUNTRY_VARIABLE", "BadNumber", "country_code", "default_country", "recipient"]

COUNTRY_VARIABLE = "PELLORAN_COUNTRY"

# Separators people put in numbers; the no-break spaces come with numbers copied from web pages and documents.
_SEPARATORS = re.compile(r"[\s.\-/()\u00a0\u2007\u202f\u2010\u2011\u2012\u2013]+")
_DIGITS = re.compile(r"\+?[0-9]+")
# E.164 gives an international number at most 15 digits; a GSM address field holds at most 20.
MAX_INTERNATIONAL = 15
MAX_NATIONAL = 20


class BadNumber(ValueError):
    """A number or a country that cannot be one; the message is a sentence for the user."""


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


def recipient(number: str, country: str | None = None) -> str:
    """The number to send to, from `number` as written; `country` (two letters) makes national numbers
    international. BadNumber, with a sentence, for what cannot be a number."""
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
