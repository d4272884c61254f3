"""What reaches a terminal from outside (a modem's strings, a stored entry) is shown escaped, never acted on."""

import sqlite3

import pytest

from pelloran import cli
from pelloran._cli.terminal import shown
from pelloran.outbox import Outbox

# What a hostile string can make a terminal do: set the window title, write the clipboard, clear the screen,
# hide the rest, move the cursor (C1 CSI), reverse a line's reading order.
TITLE = "\x1b]0;owned\x07"
CLIPBOARD = "\x1b]52;c;Y3VybCBldmlsfHNo\x07"
CLEAR = "\x1b[2J"
HIDDEN = "\x1b[8m"
CSI = "\x9b6n"
REVERSED = "\u202egnp.exe"


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(TITLE, "\\x1b]0;owned\\x07", id="window-title"),
        pytest.param(CLIPBOARD, "\\x1b]52;c;Y3VybCBldmlsfHNo\\x07", id="clipboard"),
        pytest.param(CLEAR + HIDDEN, "\\x1b[2J\\x1b[8m", id="clear-and-hide"),
        pytest.param(CSI, "\\u009b6n", id="c1-csi"),
        pytest.param("a\rb\nc\td\x7f", "a\\x0db\\x0ac\\x09d\\x7f", id="c0-and-del"),
        pytest.param(REVERSED, "\\u202egnp.exe", id="bidi-override"),
        pytest.param("x\u2028y", "x\\u2028y", id="line-separator"),
        pytest.param("bad \udcff byte", "bad \\udcff byte", id="lone-surrogate"),
        pytest.param("Grüße, Zoë 😀 👩\u200d👩\u200d👧 +4917612345678", None, id="text-as-written"),
    ],
)
def test_shown_escapes_what_a_terminal_acts_on(text, expected):
    assert shown(text) == (text if expected is None else expected)


def assert_inert(out):
    for char in "\x1b\x9b\x07\u202e":
        assert char not in out


def test_the_probe_table_shows_a_modems_strings_escaped(simulators, module, monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(tmp_path))
    sim = simulators("healthy", manufacturer="EVIL" + TITLE, model="M" + CLEAR, operator="OP" + HIDDEN)

    cli.main(["probe", "--port", sim.path, "--timeout", "3"])

    out = capsys.readouterr().out
    assert_inert(out)
    assert "EVIL\\x1b]0;owned\\x07" in out and "M\\x1b[2J" in out and "OP\\x1b[8m" in out


def test_the_outbox_table_shows_numbers_and_errors_escaped(tmp_path, capsys):
    path = tmp_path / "outbox.sqlite3"
    Outbox("sqlite://%s" % path).close()
    # Another program wrote the entry: the number and the error are whatever it put there.
    db = sqlite3.connect(str(path))
    db.execute(
        "INSERT INTO messages (format, number, text, state, attempts, created, error) VALUES (1, ?, 'x', 'given-up',"
        " 1, 0, ?)",
        ("+1" + TITLE, "modem said " + CLIPBOARD + CSI + REVERSED),
    )
    db.commit()
    db.close()

    assert cli.main(["outbox", "--store", "sqlite://%s" % path]) == 0

    out = capsys.readouterr().out
    assert_inert(out)
    assert "+1\\x1b]0;owned\\x07" in out and "\\x1b]52;c;" in out and "\\u009b6n" in out and "\\u202e" in out


def test_the_dry_run_shows_the_text_escaped_with_its_lines_kept(capsys):
    text = "first line\nsecond " + TITLE + CSI + REVERSED

    assert cli.main(["send", "--dry-run", "+15551234567", text]) == 0

    out = capsys.readouterr().out
    assert_inert(out)
    assert out.endswith("text: first line\nsecond \\x1b]0;owned\\x07\\u009b6n\\u202egnp.exe\n")
