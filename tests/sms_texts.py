"""The texts that must reach the phone exactly, whatever sends them: a table shared by the text and program tests.

Each row is (id, text, encoding, parts) as pelloran sends it; the boundaries are placed where a careless cut would
fall: a UCS-2 part holds 67 units, a GSM-7 part 153 septets, a single message 70 units or 160 septets.
"""

import pytest

FIRE = "\U0001f525"  # outside the BMP: a surrogate pair in UTF-16
FAMILY = "\U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466"  # a ZWJ sequence of four people
CODER = "\U0001f469\U0001f3fd\u200d\U0001f4bb"  # woman, skin tone, ZWJ, laptop
FLAGS = "\U0001f1ec\U0001f1e7\U0001f1fa\U0001f1e6"  # GB and UA: regional indicator pairs
SCOTLAND = "\U0001f3f4\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f"  # a flag of tag characters

ROWS = [
    ("emoji", FIRE + " disk full on db-01", "UCS-2", 1),
    ("emoji-fills-one-message", "x" * 68 + FIRE, "UCS-2", 1),
    ("emoji-one-past-one-message", "x" * 69 + FIRE, "UCS-2", 2),
    ("emoji-across-first-boundary", "x" * 66 + FIRE + "y" * 10, "UCS-2", 2),
    ("emoji-across-second-boundary", "x" * 133 + FIRE + "y" * 10, "UCS-2", 3),
    ("emoji-only", FIRE * 100, "UCS-2", 4),
    ("zwj-sequences", (FAMILY + " " + CODER + " ") * 8, "UCS-2", 3),
    ("flags", (FLAGS + SCOTLAND) * 6, "UCS-2", 2),
    (
        "combining-marks",
        "Tie\u0302\u0301ng Vie\u0323\u0302t, Z\u0324\u0354\u0367a\u0308\u0356l\u036eg\u033bo " * 6,
        "UCS-2",
        3,
    ),
    ("gsm7-extension-across-boundary", "a" * 152 + "\u20ac" + "b" * 10, "GSM-7", 2),
    ("gsm7-extension-everywhere", "[]{}\\~^|\u20ac" * 30, "GSM-7", 4),
    ("gsm7-long", "disk full on db-01; " * 20, "GSM-7", 3),
    ("nul-and-controls", "a\0b\x07c\td\x1b[31mred\x1b[0m\x7f", "UCS-2", 1),
    ("escape-in-gsm7-text", "colour \x1b[31mred", "UCS-2", 1),
    (
        "right-to-left",
        "\u05e9\u05dc\u05d5\u05dd \u200f\u0645\u0631\u062d\u0628\u0627 \u202b\u05e2\u05d5\u05dc\u05dd\u202c ok",
        "UCS-2",
        1,
    ),
    (
        "scripts",
        "CPU 95 \u00b0C \u0414\u0438\u0441\u043a \u03b4\u03af\u03c3\u03ba\u03bf\u03c2 \u78c1\u76d8\u5df2\u6ee1 \u00a7 `x`",
        "UCS-2",
        1,
    ),
    ("line-ends", "line one\r\nline two\nline three", "GSM-7", 1),
]

TEXTS = [pytest.param(text, encoding, parts, id=name) for name, text, encoding, parts in ROWS]
