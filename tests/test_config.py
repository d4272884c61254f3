"""The configuration file: where it is found, what it may hold, every error named with its key, secrets from files."""

import os
import subprocess
import sys
import textwrap

import pytest

from pelloran._cli import config

FULL = """
port = "/dev/ttyUSB2"
store = "redis://127.0.0.1:6379/0"
country = "gb"
max_parts = 3

[receivers]
oncall = ["+447700900123", "+447700900124"]
boss = "+447700900125"

[serve]
listen = "127.0.0.1:9725"

[serve.templates]
firing = "FIRING {{ alertname }}"

[serve.rate_limit]
messages = 5
window = 60
"""


@pytest.fixture
def places(tmp_path, monkeypatch):
    """Every place the program looks for the file, inside a temporary folder, and no secrets from the environment."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    monkeypatch.setattr(config, "SYSTEM_CONFIG", str(tmp_path / "etc" / "config.toml"))
    for variable in (
        config.CONFIG_VARIABLE,
        config.PIN_VARIABLE,
        config.PIN_FILE_VARIABLE,
        config.STORE_PASSWORD_VARIABLE,
        config.STORE_PASSWORD_FILE_VARIABLE,
        config.CREDENTIALS_VARIABLE,
    ):
        monkeypatch.delenv(variable, raising=False)
    return tmp_path


def write(path, text, mode=0o600):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    os.chmod(path, mode)
    return str(path)


def test_no_file_anywhere_gives_every_default(places):
    assert config.find() is None
    assert config.load() == config.Config()
    assert config.check() == []


def test_a_full_file_is_read(places):
    cfg = config.load(write(places / "c.toml", FULL))
    assert (cfg.port, cfg.store, cfg.country, cfg.max_parts) == ("/dev/ttyUSB2", "redis://127.0.0.1:6379/0", "GB", 3)
    assert cfg.receivers == {"oncall": ("+447700900123", "+447700900124"), "boss": ("+447700900125",)}
    assert cfg.receiver("oncall") == ("+447700900123", "+447700900124")
    assert cfg.serve.listen == "127.0.0.1:9725"
    assert cfg.serve.templates == {"firing": "FIRING {{ alertname }}"}
    assert cfg.serve.rate_limit == config.RateLimit(messages=5, window=60.0, dedupe=300.0)


@pytest.mark.parametrize(
    "given, environment, user, system, expected",
    [
        ("given", "env", "user", "system", "given"),
        (None, "env", "user", "system", "env"),
        (None, None, "user", "system", "user"),
        (None, None, None, "system", "system"),
    ],
    ids=["--config first", "then the variable", "then the user's folder", "then /etc"],
)
def test_discovery_order(places, monkeypatch, given, environment, user, system, expected):
    paths = {
        "given": places / "given.toml",
        "env": places / "env.toml",
        "user": places / "xdg" / "pelloran" / "config.toml",
        "system": places / "etc" / "config.toml",
    }
    for name in (given, environment, user, system):
        if name:
            write(paths[name], 'port = "/dev/%s"\n' % name)
    if environment:
        monkeypatch.setenv(config.CONFIG_VARIABLE, str(paths["env"]))
    cfg = config.load(str(paths["given"]) if given else None)
    assert (cfg.path, cfg.port) == (str(paths[expected]), "/dev/%s" % expected)


def test_user_folder_without_xdg_is_dot_config(places, monkeypatch):
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.setenv("HOME", str(places / "home"))
    assert config.user_config_path() == str(places / "home" / ".config" / "pelloran" / "config.toml")


@pytest.mark.parametrize("source", ["--config", "$PELLORAN_CONFIG"])
def test_a_named_file_that_is_missing_is_an_error(places, monkeypatch, source):
    missing = str(places / "nowhere.toml")
    if source == "--config":
        given = missing
    else:
        given = None
        monkeypatch.setenv(config.CONFIG_VARIABLE, missing)
    with pytest.raises(config.ConfigError) as caught:
        config.load(given)
    assert str(caught.value) == "%s: no such configuration file (from %s)" % (missing, source)


@pytest.mark.parametrize("source", ["--config", "$PELLORAN_CONFIG"])
def test_the_system_file_named_but_missing_means_the_defaults(places, monkeypatch, source):
    """The shipped units name /etc/pelloran/config.toml; a host that has not written one runs on the defaults."""
    system = str(places / "etc" / "pelloran" / "config.toml")
    monkeypatch.setattr(config, "SYSTEM_CONFIG", system)
    given = system if source == "--config" else None
    if given is None:
        monkeypatch.setenv(config.CONFIG_VARIABLE, system)
    assert config.find(given) is None
    assert config.load(given) == config.Config()


@pytest.mark.parametrize(
    "text, key, problem",
    [
        ('prot = "/dev/ttyUSB0"', "prot", "unknown key"),
        ("port = 3", "port", "must be a non-empty string"),
        ('port = ""', "port", "must be a non-empty string"),
        ("max_parts = 0", "max_parts", "must be a whole number above 0"),
        ("max_parts = true", "max_parts", "must be a whole number above 0"),
        ('country = "GBR"', "country", "two-letter country code"),
        ("receivers = 3", "receivers", "must be a table"),
        ("[receivers]\noncall = []", "receivers.oncall", "non-empty list"),
        ("[receivers]\noncall = [1234]", "receivers.oncall", "phone numbers as strings"),
        ("[serve]\nlisten = 9725", "serve.listen", "must be a non-empty string"),
        (
            "[serve]\ntemplate = 'x'",
            "serve.template",
            "unknown key (known here: grafana, limits, listen, rate_limit, routing_key_file, templates",
        ),
        ("[serve.templates]\nfiring = 3", "serve.templates", "firing must be a string"),
        ("[serve.rate_limit]\nwindow = -1", "serve.rate_limit.window", "a duration cannot be negative"),
        ("[serve.rate_limit]\nwindow = '10 minutes'", "serve.rate_limit.window", "followed by s, m, h or d"),
        ("[serve.rate_limit]\nmessages = 2.5", "serve.rate_limit.messages", "whole number above 0"),
        ("[serve.limits]\nmessages_per_request = 0", "serve.limits.messages_per_request", "whole number above 0"),
        ('[numbers]\nallow = ["88888", "1-1-2"]', "numbers.allow", "'1-1-2' is an emergency number; no list can"),
        ('[numbers]\nallow = ["8888x"]', "numbers.allow", "holds 'x', a letter"),
        ("[serve.limits]\nper_request = 5", "serve.limits.per_request", "unknown key (known here: messages_per"),
    ],
    ids=lambda value: value if isinstance(value, str) and "\n" not in value and " " not in value else None,
)
def test_each_error_names_its_key(places, text, key, problem):
    path = write(places / "c.toml", text + "\n")
    errors = config.check(path)
    assert [error.key for error in errors] == [key]
    assert problem in errors[0].problem
    assert str(errors[0]).startswith("%s: %s: " % (path, key))
    with pytest.raises(config.ConfigError) as caught:
        config.load(path)
    assert caught.value.key == key


# -- receivers' table form, quiet hours, severities, escalation policies --------------------------------------------

ONCALL = """
[receivers]
oncall = ["+447700900123"]
"""

STEP = '{ notify = ["oncall"], after = "5m" }'


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(
            '[receivers.lead]\nnumbers = ["+447700900125", "+15550009"]',
            {"receivers": {"lead": ("+447700900125", "+15550009")}, "quiet": {}},
            id="table form without quiet hours",
        ),
        pytest.param(
            '[receivers]\nboss = "+447700900125"\n[receivers.lead]\nnumbers = "+447700900126"\n'
            'quiet = "22:00-07:00"\ntimezone = "Europe/London"',
            {
                "receivers": {"boss": ("+447700900125",), "lead": ("+447700900126",)},
                "quiet": {"lead": (22 * 60, 7 * 60, "Europe/London")},
            },
            id="both forms side by side, quiet hours over midnight",
        ),
        pytest.param(
            '[receivers.day]\nnumbers = ["+15550009"]\nquiet = "00:00-23:59"\ntimezone = "America/New_York"',
            {"quiet": {"day": (0, 23 * 60 + 59, "America/New_York")}},
            id="quiet hours at the ends of the day",
        ),
        pytest.param(
            'severities = ["info", "warning", "critical"]\nquiet_bypass = "warning"',
            {"severities": ("info", "warning", "critical"), "quiet_bypass": "warning"},
            id="severities",
        ),
        pytest.param(
            ONCALL + "[escalation.db]\nsteps = [%s]" % STEP,
            {"escalation": {"db": (((("oncall",), 300.0, False),), 0)}},
            id="one step, repeat left out",
        ),
        pytest.param(
            'country = "GB"\n' + ONCALL + "[escalation.db-team]\n"
            'steps = [%s, { notify = ["oncall", "07700 900456"], after = 90, call = true }]\nrepeat = 2' % STEP,
            {"escalation": {"db-team": (((("oncall",), 300.0, False), (("oncall", "07700 900456"), 90.0, True)), 2)}},
            id="a receiver and a national number, repeated",
        ),
        pytest.param(
            '[numbers]\nallow = ["88888"]\n[escalation.short]\nsteps = [{ notify = "88888", after = "1h" }]',
            {"escalation": {"short": (((("88888",), 3600.0, False),), 0)}},
            id="an allowed short code",
        ),
    ],
)
def test_receivers_and_escalation_policies_are_read(places, text, expected):
    path = write(places / "c.toml", text + "\n")
    read, errors = config.read(path)
    assert errors == []
    # A policy is (steps, repeat), a step (notify, after, call), quiet hours (start, end, timezone), in minutes.
    assert {field: getattr(read, field) for field in expected} == expected


@pytest.mark.parametrize(
    "text, key, problem",
    [
        ("[receivers.lead]\nquiet = '22:00-07:00'\ntimezone = 'UTC'", "receivers.lead", "needs numbers"),
        ("[receivers.lead]\nnumbers = []", "receivers.lead.numbers", "non-empty list"),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nphone = 'x'",
            "receivers.lead.phone",
            "known here: numbers, quiet",
        ),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '22:00-07:00'",
            "receivers.lead.quiet",
            "needs a timezone",
        ),
        ("[receivers.lead]\nnumbers = ['+15550009']\ntimezone = 'UTC'", "receivers.lead.timezone", "no quiet hours"),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '22-07'\ntimezone = 'UTC'",
            "receivers.lead.quiet",
            "HH:MM-HH:MM",
        ),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '22:00-24:00'\ntimezone = 'UTC'",
            "receivers.lead.quiet",
            "hours run 00 to 23",
        ),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '07:00-07:00'\ntimezone = 'UTC'",
            "receivers.lead.quiet",
            "starts and ends at the same time",
        ),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '22:00-07:00'\ntimezone = 'Europe/Londres'",
            "receivers.lead.timezone",
            "no time zone is named 'Europe/Londres'",
        ),
        (
            "[receivers.lead]\nnumbers = ['+15550009']\nquiet = '22:00-07:00'\ntimezone = '../etc/passwd'",
            "receivers.lead.timezone",
            "no time zone is named",
        ),
        ("severities = []", "severities", "non-empty list"),
        ("severities = ['info', 'info']", "severities", "names info twice"),
        ("severities = ['info']\nquiet_bypass = 'critical'", "quiet_bypass", "names no severity of severities (info)"),
        ("quiet_bypass = 'critical'", "quiet_bypass", "(none given)"),
        ("escalation = 3", "escalation", "must be a table"),
        ("[escalation]\ndb = 3", "escalation.db", "must be a table ([escalation.db])"),
        ("[escalation.db]\nrepeat = 1", "escalation.db", "needs steps"),
        ("[escalation.db]\nsteps = []", "escalation.db.steps", "non-empty list of steps"),
        ("[escalation.db]\nsteps = ['oncall']", "escalation.db.steps", "non-empty list of steps"),
        (ONCALL + "[escalation.db]\nsteps = [%s]\nrepeat = -1" % STEP, "escalation.db.repeat", "0 or above"),
        (ONCALL + "[escalation.db]\nsteps = [%s]\nretry = 1" % STEP, "escalation.db.retry", "known here: repeat"),
        (
            ONCALL + "[escalation.db]\nsteps = [%s, { notify = ['oncall'] }]" % STEP,
            "escalation.db.steps[2]",
            "needs after",
        ),
        ("[escalation.db]\nsteps = [{ call = true }]", "escalation.db.steps[1]", "needs notify and after"),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = [], after = 5 }]",
            "escalation.db.steps[1].notify",
            "non-empty",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['oncall'], after = 0 }]",
            "escalation.db.steps[1].after",
            "it must be above 0",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['oncall'], after = '5 min' }]",
            "escalation.db.steps[1].after",
            "followed by s, m, h or d",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['oncall'], after = 5, call = 'yes' }]",
            "escalation.db.steps[1].call",
            "true or false",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['oncall'], after = 5, ring = true }]",
            "escalation.db.steps[1].ring",
            "known here: after, call, notify",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['lead'], after = 5 }]",
            "escalation.db.steps[1].notify",
            "'lead' is no receiver of [receivers] (known: oncall) and no phone number",
        ),
        (
            "[escalation.db]\nsteps = [{ notify = ['112'], after = 5 }]",
            "escalation.db.steps[1].notify",
            "is an emergency number",
        ),
        (
            "[escalation.db]\nsteps = [{ notify = ['88888'], after = 5 }]",
            "escalation.db.steps[1].notify",
            "fewer than 7 digits",
        ),
        (
            "[escalation.db]\nsteps = [{ notify = ['+44 7700 9OO123'], after = 5 }]",
            "escalation.db.steps[1].notify",
            "a letter",
        ),
        (
            ONCALL + "[escalation.db]\nsteps = [{ notify = ['oncall', 'oncall'], after = 5 }]",
            "escalation.db.steps[1].notify",
            "names oncall twice",
        ),
    ],
)
def test_each_receiver_and_escalation_error_names_its_key(places, text, key, problem):
    path = write(places / "c.toml", text + "\n")
    read, errors = config.read(path)
    assert [(error.key, problem in error.problem) for error in errors] == [(key, True)], errors
    # A policy with an error in it is never handed on half read.
    assert read.escalation == {}


def test_a_receiver_with_an_error_is_still_a_receiver_for_the_policies_that_name_it(places):
    # One error, said where it is, not again in every step that names the receiver.
    text = "[receivers.lead]\nnumbers = 7\n[escalation.db]\nsteps = [{ notify = ['lead'], after = 5 }]\n"
    assert [error.key for error in config.check(write(places / "c.toml", text))] == ["receivers.lead.numbers"]


def test_check_lists_every_error_at_once(places):
    path = write(places / "c.toml", 'port = 1\nmax_parts = -2\n[serve.rate_limit]\ndedupe = "soon"\n')
    assert [error.key for error in config.check(path)] == ["port", "max_parts", "serve.rate_limit.dedupe"]


def test_a_file_that_is_not_toml(places):
    path = write(places / "c.toml", "port = \n")
    (error,) = config.check(path)
    assert error.key == "" and "not valid TOML" in str(error) and str(error).startswith(path)


@pytest.mark.parametrize(
    "text, key",
    [
        ('pin = "1234"', "pin"),
        ('store_password = "hunter2"', "store_password"),
        ('[serve]\ntokens = ["t0ken"]', "serve.tokens"),
        ('store = "redis://:hunter2@127.0.0.1:6379/0"', "store"),
        ('store = "redis://user:1234#hunter2@127.0.0.1:6379/0"', "store"),
        ('store = "redis://127.0.0.1:6379/0?password=hunter2"', "store"),
    ],
)
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604])
def test_a_file_with_a_secret_that_others_can_read_is_refused_with_the_fix(places, text, key, mode):
    path = write(places / "c.toml", text + "\n", mode=mode)
    (error,) = config.check(path)
    assert error.key == key
    assert "chmod 600 %s" % path in str(error)
    assert "1234" not in str(error) and "hunter2" not in str(error) and "t0ken" not in str(error)


def test_a_readable_file_without_secrets_is_fine(places):
    path = write(places / "c.toml", FULL, mode=0o644)
    assert config.check(path) == []


def test_secrets_kept_in_files(places):
    pin_file = write(places / "pin", "2468\n")
    password_file = write(places / "password", "s3cret\n")
    tokens_file = write(places / "tokens", "tok-one\n\ntok-two\n")
    path = write(
        places / "c.toml",
        'pin_file = "%s"\nstore_password_file = "%s"\n[serve]\ntoken_file = "%s"\n'
        % (pin_file, password_file, tokens_file),
        mode=0o644,
    )
    cfg = config.load(path)
    assert (cfg.pin, cfg.store_password, cfg.serve.tokens) == ("2468", "s3cret", ("tok-one", "tok-two"))
    shown = repr(cfg)
    assert "2468" not in shown and "s3cret" not in shown and "tok-" not in shown


@pytest.mark.parametrize(
    "content, mode, problem",
    [
        ("2468\n", 0o644, "chmod 600"),
        ("\n", 0o600, "the secret file is empty"),
        (None, 0o600, "cannot read the secret"),
    ],
    ids=["readable by others", "empty", "missing"],
)
def test_a_secret_file_that_cannot_serve(places, content, mode, problem):
    secret = places / "pin"
    if content is not None:
        write(secret, content, mode=mode)
    path = write(places / "c.toml", 'pin_file = "%s"\n' % secret)
    (error,) = config.check(path)
    assert error.key == "pin_file" and problem in str(error)
    assert "2468" not in str(error)


def test_a_secret_given_twice_is_an_error(places):
    secret = write(places / "pin", "2468\n")
    path = write(places / "c.toml", 'pin = "1234"\npin_file = "%s"\n' % secret)
    assert [error.key for error in config.check(path)] == ["pin_file"]


@pytest.mark.parametrize(
    "sources, expected",
    [
        ({"variable", "file", "credential", "config"}, "1111"),
        ({"file", "credential", "config"}, "2222"),
        ({"credential", "config"}, "3333"),
        ({"config"}, "4444"),
        (set(), None),
    ],
    ids=["$PELLORAN_PIN", "$PELLORAN_PIN_FILE", "credential", "config", "none"],
)
def test_pin_sources_in_order(places, monkeypatch, sources, expected):
    if "variable" in sources:
        monkeypatch.setenv(config.PIN_VARIABLE, "1111")
    if "file" in sources:
        monkeypatch.setenv(config.PIN_FILE_VARIABLE, write(places / "pin-file", "2222\n"))
    if "credential" in sources:
        write(places / "credentials" / config.PIN_CREDENTIAL, "3333")
        monkeypatch.setenv(config.CREDENTIALS_VARIABLE, str(places / "credentials"))
    cfg = config.Config(pin="4444") if "config" in sources else config.Config()
    assert config.pin(cfg) == expected


def test_an_exposed_pin_file_from_the_environment_is_refused(places, monkeypatch):
    monkeypatch.setenv(config.PIN_FILE_VARIABLE, write(places / "pin", "2468\n", mode=0o644))
    with pytest.raises(config.ConfigError) as caught:
        config.pin(config.Config())
    assert "chmod 600" in str(caught.value) and "$PELLORAN_PIN_FILE" in str(caught.value)
    assert "2468" not in str(caught.value)


def test_store_password_and_tokens_from_credentials(places, monkeypatch):
    write(places / "credentials" / config.STORE_PASSWORD_CREDENTIAL, "s3cret\n")
    write(places / "credentials" / config.TOKENS_CREDENTIAL, "a\nb\n")
    monkeypatch.setenv(config.CREDENTIALS_VARIABLE, str(places / "credentials"))
    cfg = config.Config(serve=config.Serve(tokens=("a", "c")))
    assert config.store_password(cfg) == "s3cret"
    assert config.tokens(cfg) == ("a", "c", "b")
    monkeypatch.setenv(config.STORE_PASSWORD_VARIABLE, "from-env")
    assert config.store_password(cfg) == "from-env"


def test_an_unknown_receiver_names_the_known_ones(places):
    cfg = config.load(write(places / "c.toml", FULL))
    with pytest.raises(config.ConfigError) as caught:
        cfg.receiver("ops")
    assert caught.value.key == "receivers.ops"
    assert "known: boss, oncall" in str(caught.value)


# -- the program reads it ------------------------------------------------------------------------------------------


def pelloran(args, *, places, env=None, timeout=90):
    """Runs the installed program with a clean environment whose config folders lie in `places`."""
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    environment = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("PELLORAN_") or key in ("PELLORAN_STATE_DIR", "PELLORAN_LOCK_DIR")
    }
    environment.pop(config.CREDENTIALS_VARIABLE, None)
    environment.update(XDG_CONFIG_HOME=str(places / "xdg"), PYTHONIOENCODING="utf-8", **(env or {}))
    return subprocess.run(
        [script] + list(args),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        env=environment,
        timeout=timeout,
        start_new_session=True,
    )


@pytest.mark.parametrize(
    "secret_in, environment",
    [
        ("config", {}),
        ("config-file", {}),
        ("pin-file", {}),
        ("credential", {}),
    ],
)
def test_send_takes_port_and_pin_from_the_configuration(places, simulators, secret_in, environment):
    modem = simulators("pin", pin="2468")
    user_file = places / "xdg" / "pelloran" / "config.toml"
    lines = ['port = "%s"' % modem.path]
    env = dict(environment)
    if secret_in == "config":
        lines.append('pin = "2468"')
    elif secret_in == "config-file":
        lines.append('pin_file = "%s"' % write(places / "pin", "2468\n"))
    elif secret_in == "pin-file":
        env[config.PIN_FILE_VARIABLE] = write(places / "pin", "2468\n")
    else:
        write(places / "credentials" / "pin", "2468\n", mode=0o400)
        env[config.CREDENTIALS_VARIABLE] = str(places / "credentials")
    write(user_file, "\n".join(lines) + "\n")
    done = pelloran(["send", "--no-memory", "+15550001", "from the config"], places=places, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "ENROUTE"), done.stderr
    assert [m.text for m in modem.messages] == ["from the config"]
    assert "2468" not in done.stdout + done.stderr


def test_the_command_line_wins_over_the_file(places, simulators):
    modem = simulators()
    path = write(places / "c.toml", 'port = "/dev/pelloran-no-such-port"\n')
    done = pelloran(["send", "--config", path, "--port", modem.path, "+15550001", "hi"], places=places)
    assert done.returncode == 0, done.stderr
    assert [m.text for m in modem.messages] == ["hi"]


@pytest.mark.parametrize(
    "content, mode, args, expected",
    [
        ('pin = "2468"\n', 0o644, [], "pin: is a secret, and others can read"),
        ("port = 7\n", 0o600, [], "port: must be a non-empty string"),
        (None, 0o600, ["--config", "/nonexistent/pelloran.toml"], "no such configuration file (from --config)"),
    ],
    ids=["exposed secret", "bad value", "missing file"],
)
@pytest.mark.parametrize("command", [["send", "+15550001", "hi"], ["deliver", "--now"], ["probe"], ["outbox"]])
def test_a_configuration_that_cannot_serve_stops_every_command_before_any_port(
    places, content, mode, args, expected, command
):
    if content is not None:
        write(places / "xdg" / "pelloran" / "config.toml", content, mode=mode)
    done = pelloran(command[:1] + args + command[1:], places=places)
    assert done.returncode == 1
    assert expected in done.stderr and done.stderr.startswith("pelloran: ")
    assert "2468" not in done.stderr
    assert done.stdout == ""


def test_a_monitoring_check_reports_a_configuration_that_cannot_serve_as_unknown(places):
    write(places / "xdg" / "pelloran" / "config.toml", "port = 7\n")
    done = pelloran(["probe", "--check"], places=places)
    assert done.returncode == 3
    assert done.stdout.startswith("SMS UNKNOWN") and "port: must be a non-empty string" in done.stdout


RECEIVERS = """
country = "GB"
[receivers]
oncall = ["07700 900123", "+44 7700 900124"]
boss = ["+447700900124", "+15550009"]

[receivers.lead]                 # the table form serves wherever the list form does
numbers = ["07700 900125"]
quiet = "22:00-07:00"
timezone = "Europe/London"
"""


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--to", "oncall"], "+447700900123, +447700900124"),
        (["--to", "oncall", "+15550001"], "+15550001, +447700900123, +447700900124"),
        (["--to", "oncall", "--to", "boss"], "+447700900123, +447700900124, +15550009"),
        (["--to", "lead", "--to", "boss"], "+447700900125, +447700900124, +15550009"),
    ],
    ids=["a receiver", "a receiver and a number", "two receivers, one number in both", "a receiver's table form"],
)
def test_send_to_a_named_receiver(places, args, expected):
    path = write(places / "c.toml", RECEIVERS)
    done = pelloran(["send", "--config", path, "--dry-run"] + args + ["disk full"], places=places)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "to: " + expected


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--to", "ops", "hi"], 1, "receivers.ops: no such receiver (known: boss, lead, oncall)"),
        (["hi"], 2, "error: the following arguments are required: NUMBER (or --to NAME)"),
    ],
    ids=["unknown receiver", "no recipient at all"],
)
def test_send_without_a_recipient_it_can_use(places, args, status, message):
    path = write(places / "c.toml", RECEIVERS)
    done = pelloran(["send", "--config", path] + args, places=places)
    assert done.returncode == status
    assert message in done.stderr and done.stdout == ""


def test_a_receiver_gets_its_messages_through_one_search(places, simulators):
    modem = simulators()
    path = write(places / "c.toml", 'port = "%s"\n[receivers]\nteam = ["+15550001", "+15550002"]\n' % modem.path)
    done = pelloran(["send", "--config", path, "--to", "team", "deploy done"], places=places)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["+15550001 ENROUTE", "+15550002 ENROUTE"]
    assert [(m.number, m.text) for m in modem.messages] == [("+15550001", "deploy done"), ("+15550002", "deploy done")]


@pytest.fixture
def locked_redis(tmp_path):
    """A redis-server of the test's own that wants the password "s3cret-redis"."""
    from redis_server import RedisServer

    server = RedisServer(tmp_path, password="s3cret-redis").start()
    yield server
    server.stop()


@pytest.mark.parametrize(
    "source",
    ["none", "variable", "variable-file", "credential", "config", "config-file"],
)
def test_the_store_password_comes_apart_from_the_url_and_is_never_shown(places, locked_redis, source):
    env = {}
    secret = write(places / "store-password", "s3cret-redis\n")
    config_lines = []
    if source == "variable":
        env[config.STORE_PASSWORD_VARIABLE] = "s3cret-redis"
    elif source == "variable-file":
        env[config.STORE_PASSWORD_FILE_VARIABLE] = secret
    elif source == "credential":
        write(places / "credentials" / config.STORE_PASSWORD_CREDENTIAL, "s3cret-redis\n", mode=0o400)
        env[config.CREDENTIALS_VARIABLE] = str(places / "credentials")
    elif source == "config":
        config_lines.append('store_password = "s3cret-redis"')
    elif source == "config-file":
        config_lines.append('store_password_file = "%s"' % secret)
    write(places / "xdg" / "pelloran" / "config.toml", "\n".join(config_lines) + "\n")
    done = pelloran(["outbox", "--json", "--store", locked_redis.url], places=places, env=env)
    assert "s3cret-redis" not in done.stdout + done.stderr
    if source == "none":
        assert done.returncode == 1 and "Authentication required" in done.stderr
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", "")
