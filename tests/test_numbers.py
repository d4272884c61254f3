"""Recipients' numbers as people write them: one rule for the program and the outbox (pelloran._numbers)."""

import re

import pytest

from pelloran import _numbers


@pytest.mark.parametrize(
    "written, country, sent",
    [
        pytest.param("+4917612345678", None, "+4917612345678", id="international"),
        pytest.param("+44 7700 900123", None, "+447700900123", id="spaces"),
        pytest.param("+1 (555) 000-1234", None, "+15550001234", id="brackets-dashes"),
        pytest.param("+44 (0)7700.900.123", None, "+447700900123", id="trunk-prefix-in-brackets-dots"),
        pytest.param("(0)7700 900123", None, "07700900123", id="national-trunk-prefix-in-brackets"),
        pytest.param("0044 7700 900123", None, "+447700900123", id="00-is-plus"),
        pytest.param("0044 (0)7700-900.123", None, "+447700900123", id="00-trunk-prefix-in-brackets-dashes-dots"),
        pytest.param("+44\u00a07700\u202f900123", None, "+447700900123", id="no-break-spaces"),
        pytest.param("07700 900123", None, "07700900123", id="national-without-country-as-written"),
        pytest.param("07700 900123", "GB", "+447700900123", id="national-with-country"),
        pytest.param("(030) 1234567", "DE", "+49301234567", id="national-with-area-code"),
        pytest.param("06 1234 5678", "IT", "+390612345678", id="italy-keeps-its-zero"),
        pytest.param("8 912 345-67-89", "RU", "+79123456789", id="trunk-prefix-8"),
        pytest.param("011 44 7700 900123", "US", "+447700900123", id="us-international-prefix"),
        pytest.param("+1 555 0001", "GB", "+15550001", id="international-stays-with-country"),
        pytest.param("+1 555 000 1", None, "+15550001", id="seven-digits-is-not-short"),
    ],
)
def test_numbers_as_people_write_them(written, country, sent):
    assert _numbers.recipient(written, country) == sent


# The short numbers a configuration allows, as written in its [numbers] allow.
ALLOW = ["88888", "8 1234", "+44 1234"]


@pytest.mark.parametrize(
    "written, country, sent",
    [
        pytest.param("88888", None, "88888", id="short-code"),
        pytest.param("88888", "GB", "88888", id="short-code-with-country"),
        pytest.param("81 234", None, "81234", id="written-otherwise"),
        pytest.param("0044 1234", None, "+441234", id="international-short"),
    ],
)
def test_a_short_number_is_sent_to_when_the_configuration_allows_it(written, country, sent):
    with pytest.raises(_numbers.ShortNumber, match=r"allow = \[\"%s\"\]" % re.escape(sent)):
        _numbers.recipient(written, country)
    assert _numbers.recipient(written, country, _numbers.allowed(ALLOW, country)) == sent


@pytest.mark.parametrize(
    "written, country",
    [
        pytest.param("112", None, id="112"),
        pytest.param("112", "GB", id="112-with-country"),
        pytest.param("911", None, id="911"),
        pytest.param("9-1-1", "US", id="911-written-otherwise"),
        pytest.param("999", None, id="999"),
        pytest.param("000", None, id="000"),
        pytest.param("110", None, id="110"),
        pytest.param("119", None, id="119"),
        pytest.param("118", None, id="118"),
        pytest.param("08", None, id="08"),
        pytest.param("1122", None, id="from-the-numbering-data"),
        pytest.param("10111", None, id="five-digits-from-the-numbering-data"),
        pytest.param("+112", None, id="with-a-plus"),
        pytest.param("+44 999", None, id="after-a-country-code"),
        pytest.param("0049 110", None, id="after-00-and-a-country-code"),
    ],
)
def test_an_emergency_number_is_refused_whatever_allows_it(written, country):
    for allow in [(), _numbers.allowed(ALLOW, country), {_numbers._made(written, country)}]:
        with pytest.raises(_numbers.BadNumber, match="is an emergency number") as caught:
            _numbers.recipient(written, country, allow)
        assert not isinstance(caught.value, _numbers.ShortNumber)
    with pytest.raises(_numbers.BadNumber, match="no list can allow it"):
        _numbers.allowed(ALLOW + [written], country)


@pytest.mark.parametrize(
    "written, country, words",
    [
        pytest.param("", None, "the phone number is empty", id="empty"),
        pytest.param(" - ", None, "the phone number is empty", id="only-separators"),
        pytest.param("+44 77OO 900123", None, "holds 'O', a letter", id="letter"),
        pytest.param("alerts", None, "holds 'a', a letter", id="word"),
        pytest.param("+44#7700", None, "holds '#', a sign that no number holds", id="sign"),
        pytest.param("44+7700", None, "has a '\\+' after its start", id="plus-inside"),
        pytest.param("+", None, "is not a number", id="plus-alone"),
        pytest.param(
            "+1234567890123456", None, "16 digits after the country code's '\\+'", id="too-long-international"
        ),
        pytest.param("0012345678901234567", None, "17 digits after", id="too-long-after-00"),
        pytest.param("1" * 21, None, "has 21 digits; a number has at most 20", id="too-long-national"),
        pytest.param("07700 90012345", "GB", "too long for a number in GB", id="too-long-for-country"),
        pytest.param("+44 7700\x00900123", None, "holds '\\\\x00'", id="nul"),
    ],
)
def test_what_cannot_be_a_number_is_refused_with_a_sentence(written, country, words):
    with pytest.raises(_numbers.BadNumber, match=words):
        _numbers.recipient(written, country)


@pytest.mark.parametrize("written, code", [("GB", "GB"), ("gb", "GB"), (" de ", "DE")])
def test_country_codes(written, code):
    assert _numbers.country_code(written) == code


@pytest.mark.parametrize("written", ["XX", "GBR", "", "G1", "UK"])
def test_unknown_country_is_refused(written):
    with pytest.raises(_numbers.BadNumber, match="not a country code"):
        _numbers.country_code(written)


@pytest.mark.parametrize("value, country", [(None, None), ("", None), ("fr", "FR")], ids=["unset", "empty", "set"])
def test_default_country_from_the_environment(monkeypatch, value, country):
    if value is None:
        monkeypatch.delenv(_numbers.COUNTRY_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(_numbers.COUNTRY_VARIABLE, value)
    assert _numbers.default_country() == country


def test_a_bad_default_country_names_the_variable(monkeypatch):
    monkeypatch.setenv(_numbers.COUNTRY_VARIABLE, "Britain")
    with pytest.raises(_numbers.BadNumber, match="PELLORAN_COUNTRY=Britain: 'Britain' is not a country code"):
        _numbers.default_country()
