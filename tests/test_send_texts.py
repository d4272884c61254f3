"""`pelloran send` with every kind of text and several numbers: the table of texts through the program, the outbox,
and the dry run that foretells them; numbers as people write them; what cannot be sent refused before a port opens."""

import io
import os
import subprocess
import sys

import pytest
from gsmmodem.exceptions import TimeoutException

from pelloran import outbox
from sms_texts import FIRE, ROWS, TEXTS

NUMBER = "+4917612345678"
OTHERS = ["+4917612345679", "+4917612345670"]
MISSING_PORT = "/dev/pelloran-no-such-port"


@pytest.fixture
def cli(module):
    from pelloran import cli

    return cli


@pytest.fixture
def stdin(monkeypatch):
    """Gives the program `text` on standard input, as UTF-8 bytes."""

    def give(text):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode("utf-8")), encoding="utf-8"))

    return give


def foretold(cli, capsys, stdin, message, *options):
    """The lines of `send --dry-run` before the text, as a dict."""
    stdin(message)
    assert cli.main(["send", "--dry-run", *options, NUMBER, "-"]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    head = out.split("\ntext: ", 1)[0]
    return dict(line.split(": ", 1) for line in head.splitlines())


def whole_parts(sim):
    """Each submitted part's text, read on its own: a pair or an escape split across two parts fails here."""
    texts = []
    for submission in sim.submissions:
        part = submission.pdu
        if part.encoding == "ucs2":
            texts.append(bytes(part.payload).decode("utf-16-be"))
        else:
            assert part.payload[-1:] != (0x1B,), "a GSM-7 part ends in the escape of the next part's character"
            texts.append(submission.text)
    return texts


ALPHABET = {"GSM-7": "gsm7", "UCS-2": "ucs2"}


@pytest.mark.parametrize("message, encoding, parts", TEXTS)
def test_send_delivers_every_text_as_the_dry_run_foretold(cli, simulators, capsys, stdin, message, encoding, parts):
    sim = simulators("healthy")
    told = foretold(cli, capsys, stdin, message)
    assert sim.transcript == []  # the dry run opened no port
    assert (told["encoding"], told["parts"].split()[0]) == (encoding, str(parts))

    stdin(message)
    assert cli.main(["send", "--port", sim.path, "--no-memory", "-v", NUMBER, "-"]) == 0
    [arrived] = sim.wait_for_messages(1)
    assert (arrived.text, arrived.encoding, arrived.parts) == (message, ALPHABET[encoding], parts)
    assert "".join(whole_parts(sim)) == message
    out, err = capsys.readouterr()
    assert out == "ENROUTE\n"
    assert "message to %s: %s, %d part" % (NUMBER, encoding, parts) in err  # -v


def test_queued_texts_are_delivered_exactly(cli, simulators, stdin, tmp_path, capsys):
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    for _, message, _, _ in ROWS:
        stdin(message)
        assert cli.main(["send", "--queue", "--store", store, "--port", MISSING_PORT, NUMBER, "-"]) == 0
    assert [m.text for m in outbox.messages(store=store)] == [message for _, message, _, _ in ROWS]

    sim = simulators("healthy")
    assert cli.main(["deliver", "--now", "--store", store, "--port", sim.path]) == 0
    # The deliverer takes them in the order they come due, which the retries' jitter has shuffled.
    arrived = sim.wait_for_messages(len(ROWS))
    assert sorted((m.text, m.encoding, m.parts) for m in arrived) == sorted(
        (message, ALPHABET[encoding], parts) for _, message, encoding, parts in ROWS
    )
    assert "".join(whole_parts(sim)) == "".join(m.text for m in arrived)


@pytest.mark.parametrize("queue", [[], ["--queue"]], ids=["send", "send-queue"])
def test_nul_and_emoji_from_standard_input_are_sent_both_ways(simulators, tmp_path, queue):
    # The program itself, in a process of its own, as a cron job runs it.
    sim = simulators("healthy")
    store = ["--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3")] if queue else []
    program = os.path.join(os.path.dirname(sys.executable), "pelloran")
    environment = dict(os.environ, PELLORAN_STATE_DIR=str(tmp_path / "state"))
    environment.pop("PELLORAN_PIN", None)
    result = subprocess.run(
        [program, "send", "--port", sim.path, *queue, *store, NUMBER, "-"],
        input=("alert\0 from\0 stdin " + FIRE + "\n").encode("utf-8"),
        capture_output=True,
        env=environment,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr.decode()
    [arrived] = sim.wait_for_messages(1)
    assert arrived.text == "alert\0 from\0 stdin " + FIRE


# ---------------------------------------------------------------------------
# What cannot be sent, and the cap
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("queue", [[], ["--queue"]], ids=["send", "send-queue"])
@pytest.mark.parametrize(
    "message, words",
    [
        pytest.param("x" * 1_048_576, "too long to send: 1,048,576 characters", id="one-megabyte"),
        pytest.param("€" * 20_000, "20,000 characters would take 264 parts", id="past-255-parts"),
    ],
)
def test_what_cannot_be_sent_is_refused_before_any_port_opens(
    cli, simulators, capsys, stdin, tmp_path, queue, message, words
):
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    stdin(message)
    assert cli.main(["send", "--port", sim.path, "--store", store, *queue, NUMBER, "-"]) == 1
    out, err = capsys.readouterr()
    assert words in err and "--max-parts N cuts it" in err
    assert sim.transcript == []
    assert outbox.messages(store=store) == []


@pytest.mark.parametrize(
    "message, max_parts, kept, mark, encoding",
    [
        pytest.param("disk full on db-01; " * 30, 2, 303, "...", "gsm7", id="gsm7"),
        pytest.param(FIRE + " disk full " * 30, 1, 66, "…", "ucs2", id="emoji"),
    ],
)
@pytest.mark.parametrize("queue", [[], ["--queue"]], ids=["send", "send-queue"])
def test_max_parts_cuts_the_text_and_says_by_how_much(
    cli, simulators, capsys, tmp_path, queue, message, max_parts, kept, mark, encoding
):
    sim = simulators("healthy")
    store = ["--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3")] if queue else []
    options = ["--port", sim.path, "--max-parts", str(max_parts), *queue, *store]
    assert cli.main(["send", *options, NUMBER, message]) == 0
    [arrived] = sim.wait_for_messages(1)
    assert arrived.text == message[:kept].rstrip() + mark
    assert (arrived.encoding, arrived.parts) == (encoding, max_parts)
    out, err = capsys.readouterr()
    dropped = len(message) - len(message[:kept].rstrip())
    parts_cut = "%d part%s" % (max_parts, "" if max_parts == 1 else "s")
    assert (
        "warning: the text was cut to %s: %d of its %d characters left out" % (parts_cut, dropped, len(message)) in err
    )


def test_without_max_parts_a_long_text_goes_out_whole(cli, simulators, capsys):
    sim = simulators("healthy")
    message = "disk full on db-01; " * 100
    assert cli.main(["send", "--port", sim.path, NUMBER, message]) == 0
    [arrived] = sim.wait_for_messages(1)
    assert (arrived.text, arrived.parts) == (message, 14)
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------
# The country of a national number
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "written, options, country, sent",
    [
        # How a written number is read is test_numbers.py's table; here, where send takes the country from.
        pytest.param("07700 900123", [], None, "07700900123", id="no-country"),
        pytest.param("07700 900123", ["--country", "gb"], None, "+447700900123", id="country-option"),
        pytest.param("07700 900123", [], "GB", "+447700900123", id="country-variable"),
        pytest.param("030 1234567", ["--country", "DE"], "GB", "+49301234567", id="option-over-variable"),
    ],
)
def test_send_takes_the_country_of_a_national_number_from_the_option_then_the_environment(
    cli, simulators, capsys, monkeypatch, written, options, country, sent
):
    if country is None:
        monkeypatch.delenv("PELLORAN_COUNTRY", raising=False)
    else:
        monkeypatch.setenv("PELLORAN_COUNTRY", country)
    assert cli.main(["send", "--dry-run", *options, written, "hello"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "to: %s" % sent
    sim = simulators("healthy")
    assert cli.main(["send", "--port", sim.path, *options, written, "hello"]) == 0
    [arrived] = sim.wait_for_messages(1)
    assert arrived.number == sent
    # Where a country made the number international, the status line says where the message went.
    national_made_international = bool(options) or country is not None
    assert capsys.readouterr().out == ("%s ENROUTE\n" % sent if national_made_international else "ENROUTE\n")


@pytest.mark.parametrize("queue", [[], ["--queue"]], ids=["send", "send-queue"])
@pytest.mark.parametrize(
    "text, stdin",
    [
        pytest.param("", None, id="empty-argument"),
        pytest.param(" \t ", None, id="white-space-argument"),
        pytest.param("-", "", id="empty-input"),
        pytest.param("-", "\n\n", id="blank-lines-on-input"),
    ],
)
def test_a_blank_text_is_wrong_usage_and_opens_no_port(run, simulators, queue, text, stdin):
    """A cron job whose command printed nothing must not wake someone with a blank text."""
    sim = simulators("healthy")
    done = run(["send", "--port", sim.path, *queue, "+15555550123", text], stdin=stdin or "")
    assert done.returncode == 2 and "empty or white space alone (--allow-empty sends it)" in done.stderr
    assert sim.transcript == []


def test_allow_empty_sends_a_blank_text(run, simulators):
    sim = simulators("healthy")
    done = run(["send", "--port", sim.path, "--allow-empty", "+15555550123", " "])
    assert done.returncode == 0, done.stderr
    [arrived] = sim.wait_for_messages(1)
    assert arrived.text == " "


@pytest.mark.parametrize(
    "arguments, recipients, text",
    [
        pytest.param(["+15555550123", "--country", "GB", "the text"], "+15555550123", "the text", id="after-a-number"),
        pytest.param(
            ["07700 900123", "--country", "GB", "+15555550123", "hi"],
            "+447700900123, +15555550123",
            "hi",
            id="between-numbers",
        ),
        pytest.param(["--country", "GB", "07700 900123", "hi"], "+447700900123", "hi", id="before-the-numbers"),
        pytest.param(["+15555550123", "--", "-5 degrees"], "+15555550123", "-5 degrees", id="text-after-dashes"),
    ],
)
def test_options_stand_anywhere_between_the_numbers_and_the_text(cli, capsys, monkeypatch, arguments, recipients, text):
    monkeypatch.delenv("PELLORAN_COUNTRY", raising=False)
    assert cli.main(["send", "--dry-run", *arguments]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "to: %s" % recipients and lines[-1] == "text: %s" % text


@pytest.mark.parametrize("queue", [[], ["--queue"]], ids=["send", "send-queue"])
@pytest.mark.parametrize(
    "written, options, status, words",
    [
        pytest.param("+44 77OO 900123", [], 2, "holds 'O', a letter", id="letter"),
        pytest.param("+1234567890123456", [], 2, "16 digits after", id="too-long"),
        pytest.param("07700 900123", ["--country", "XX"], 2, "'XX' is not a country code", id="unknown-country"),
        # Known impossible only once the country is known, after the command line is read.
        pytest.param(
            "07700 90012345", ["--country", "GB"], 1, "too long for a number in GB", id="too-long-for-country"
        ),
    ],
)
def test_impossible_numbers_are_refused_before_any_port_opens(
    cli, simulators, capsys, tmp_path, queue, written, options, status, words
):
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    try:
        code = cli.main(["send", "--port", sim.path, "--store", store, *queue, *options, written, "hello"])
    except SystemExit as exit:
        code = exit.code
    assert code == status
    assert words in capsys.readouterr().err
    assert sim.transcript == []
    assert outbox.messages(store=store) == []


# ---------------------------------------------------------------------------
# Several recipients
# ---------------------------------------------------------------------------


def test_several_numbers_get_a_message_each_through_the_port_found_once(cli, module, simulators, monkeypatch, capsys):
    sim = simulators("healthy")
    searches = []
    monkeypatch.setattr(module, "serial_ports", lambda: searches.append(sim.path) or [sim.path])
    assert cli.main(["send", "--no-memory", NUMBER, *OTHERS, FIRE + " db-01 down"]) == 0
    arrived = sim.wait_for_messages(3)
    assert [(m.number, m.text) for m in arrived] == [(n, FIRE + " db-01 down") for n in [NUMBER, *OTHERS]]
    assert searches == [sim.path]
    assert capsys.readouterr().out == "".join("%s ENROUTE\n" % n for n in [NUMBER, *OTHERS])


def test_several_numbers_queue_one_entry_each(cli, simulators, tmp_path, capsys):
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    assert cli.main(["send", "--queue", "--store", store, "--port", sim.path, NUMBER, *OTHERS, "db-01 down"]) == 0
    assert [(m.number, m.text, m.state) for m in outbox.messages(store=store)] == [
        (n, "db-01 down", "sent") for n in [NUMBER, *OTHERS]
    ]
    assert len(sim.wait_for_messages(3)) == 3


ACKNOWLEDGED = TimeoutException(["+CMGS: 3"])  # the modem took it, then went quiet: uncertain
REFUSED = Exception("the network refused the message")


@pytest.mark.parametrize(
    "outcomes, status",
    [
        pytest.param([None, None, None], 0, id="all-sent"),
        pytest.param([None, REFUSED, None], 1, id="one-failed"),
        pytest.param([ACKNOWLEDGED, None, None], 3, id="one-uncertain"),
        pytest.param([ACKNOWLEDGED, REFUSED, None], 1, id="failed-wins-over-uncertain"),
    ],
)
def test_several_numbers_each_get_an_outcome_line_and_the_worst_decides_the_exit(
    cli, fake_driver, ports, capsys, outcomes, status
):
    ports(["/dev/ttyFAKE0", "/dev/ttyFAKE1"])
    pending = list(outcomes)

    def send(modem):
        outcome = pending.pop(0)
        if outcome is not None:
            raise outcome

    fake_driver.script["/dev/ttyFAKE0"] = {"send": send}
    assert cli.main(["send", "--no-memory", NUMBER, *OTHERS, "hi"]) == status
    out, err = capsys.readouterr()
    for number, outcome in zip([NUMBER, *OTHERS], outcomes):
        if outcome is None:
            assert "%s ENROUTE\n" % number in out
        else:
            assert "pelloran: %s: " % number in err
    sent_through = [entry[1] for entry in fake_driver.log if entry[0] == "sendSms"]
    assert sent_through == ["/dev/ttyFAKE0"] * 3


# ---------------------------------------------------------------------------
# The outbox's own API
# ---------------------------------------------------------------------------


def test_outbox_put_takes_numbers_as_written_and_any_text(store_url):
    with outbox.Outbox(store_url) as box:
        written = [
            box.put("0044 7700-900.123", "a\0b " + FIRE),
            box.put("07700 900123", "national", country="gb"),
            box.put(NUMBER, "\ud83d\udd25 as a pair"),
            box.put(NUMBER, "disk full on db-01; " * 30, max_parts=1),
            box.put(NUMBER, FIRE * 100, max_parts=2),
        ]
        stored = [(m.number, m.text) for m in map(box.get, written)]
    assert stored == [
        ("+447700900123", "a\0b " + FIRE),
        ("+447700900123", "national"),
        (NUMBER, FIRE + " as a pair"),
        (NUMBER, ("disk full on db-01; " * 30)[:157] + "..."),
        (NUMBER, FIRE * 66 + "…"),
    ]


def test_outbox_delivers_any_text_through_send_sms(store_url, sms_modem):
    # The library's own deliverer, without the program: the default send binds the program's modem class.
    message = "a\0b " + FIRE + " " + "x" * 66 + FIRE
    with outbox.Outbox(store_url) as box:
        id = box.put(NUMBER, message)
        assert box.deliver().sent == [id]
    [arrived] = sms_modem.wait_for_messages(1)
    assert (arrived.text, arrived.parts) == (message, 2)
    assert "".join(whole_parts(sms_modem)) == message


def test_the_configuration_file_gives_the_country_and_the_cap(cli, capsys, monkeypatch, tmp_path):
    monkeypatch.delenv("PELLORAN_COUNTRY", raising=False)
    settings = tmp_path / "config.toml"
    settings.write_text('country = "GB"\nmax_parts = 1\n')
    long = "disk full on db-01; " * 30
    assert cli.main(["send", "--dry-run", "--config", str(settings), "07700 900123", long]) == 0
    out, err = capsys.readouterr()
    assert out.splitlines()[:3] == ["to: +447700900123", "encoding: GSM-7", "parts: 1 (160 of 160 septets)"]
    assert "the text was cut to 1 part" in err
    # The command line wins over the file.
    assert cli.main(["send", "--dry-run", "--config", str(settings), "--country", "DE", "030 1234567", "hi"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "to: +49301234567"
