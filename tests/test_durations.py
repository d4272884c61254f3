"""Durations: one reading for the program's options, the configuration file and the outbox, held to two tables."""

import argparse
import json
import math

import pytest

from pelloran import _durations
from pelloran._cli import config, options
from pelloran.outbox import Policy

ACCEPTED = [
    pytest.param(600, 600.0, id="int"),
    pytest.param(2.5, 2.5, id="float"),
    pytest.param("600", 600.0, id="number-as-text"),
    pytest.param(" 0.25 ", 0.25, id="spaces-around"),
    pytest.param("45s", 45.0, id="seconds"),
    pytest.param("5m", 300.0, id="minutes"),
    pytest.param("24h", 86400.0, id="hours"),
    pytest.param("7d", 604800.0, id="days"),
    pytest.param("1.5h", 5400.0, id="fraction-with-unit"),
    pytest.param("10 m", 600.0, id="space-before-unit"),
]

# (value, what the sentence says)
REFUSED = [
    pytest.param("soon", "give a number of seconds, or a number followed by s, m, h or d", id="words"),
    pytest.param("5x", "followed by s, m, h or d", id="unknown-unit"),
    pytest.param("5M", "followed by s, m, h or d", id="unit-in-capitals"),
    pytest.param("5mh", "followed by s, m, h or d", id="two-units"),
    pytest.param("1e3m", "followed by s, m, h or d", id="exponent-with-unit"),
    pytest.param("m", "followed by s, m, h or d", id="unit-alone"),
    pytest.param("", "followed by s, m, h or d", id="empty"),
    pytest.param("nan", "followed by s, m, h or d", id="nan"),
    pytest.param(True, "followed by s, m, h or d", id="bool"),
    pytest.param(None, "followed by s, m, h or d", id="none"),
    pytest.param([5], "followed by s, m, h or d", id="list"),
    pytest.param(-1, "cannot be negative", id="negative"),
    pytest.param("-5m", "followed by s, m, h or d", id="negative-with-unit"),
    pytest.param(0, "must be above 0", id="zero"),
    pytest.param("0s", "must be above 0", id="zero-with-unit"),
    pytest.param("inf", "must be finite", id="infinite"),
    pytest.param(10**400, "must be finite", id="int-past-any-float"),
]


def from_option(value):
    try:
        return options.seconds(value)
    except argparse.ArgumentTypeError as exc:
        raise ValueError(str(exc)) from None


def from_file(value, tmp_path):
    path = tmp_path / "config.toml"
    written = json.dumps(value) if isinstance(value, (str, bool, list)) else str(value)
    path.write_text("[serve.rate_limit]\nwindow = %s\n" % written, encoding="utf-8")
    path.chmod(0o600)
    errors = config.check(str(path))
    if errors:
        raise ValueError(errors[0].problem)
    return config.load(str(path)).serve.rate_limit.window


READERS = {
    "parser": lambda value, tmp_path: _durations.seconds(value),
    "option": lambda value, tmp_path: from_option(value),
    "config": from_file,
    "policy": lambda value, tmp_path: Policy(lease=value).lease,
}


def each_reader(rows):
    """Every row with every reader that can be given its value: a command line holds only text, TOML has no None."""
    for row in rows:
        value = row.values[0]
        for name, reader in READERS.items():
            if (name == "option" and not isinstance(value, str)) or (name == "config" and value is None):
                continue
            yield pytest.param(reader, *row.values, id="%s-%s" % (row.id, name))


@pytest.mark.parametrize("reader, value, seconds", each_reader(ACCEPTED))
def test_every_reader_reads_a_duration_alike(tmp_path, reader, value, seconds):
    assert reader(value, tmp_path) == seconds


@pytest.mark.parametrize("reader, value, sentence", each_reader(REFUSED))
def test_every_reader_refuses_what_is_no_duration_with_the_same_sentence(tmp_path, reader, value, sentence):
    with pytest.raises(ValueError) as refused:
        reader(value, tmp_path)
    assert "invalid duration %r: " % (value,) in str(refused.value) and sentence in str(refused.value)


@pytest.mark.parametrize(
    "text, zero, infinite, seconds",
    [
        ("0", True, False, 0.0),
        ("0m", True, False, 0.0),
        ("inf", False, True, math.inf),
    ],
    ids=["zero-where-allowed", "zero-with-unit-where-allowed", "infinite-where-allowed"],
)
def test_a_bound_on_a_wait_may_be_zero_or_infinite(text, zero, infinite, seconds):
    assert _durations.seconds(text, zero=zero, infinite=infinite) == seconds
    assert options.wait_bound(text) == seconds
