"""What a failed send means: a kind that decides what to do next, and a plain sentence for a person.

`classify(exc)` sorts an exception from `send_sms` (or from one port given up
during its search) into one of five kinds:

- "uncertain": the modem acknowledged the message (`+CMGS: <ref>`) and the
  exchange then broke off; the message has probably gone out, so sending it
  again would likely deliver it twice.
- "pin-rejected": the SIM refused the PIN. Offering it again spends another of
  the SIM's few tries.
- "pin-required": the SIM needs a PIN and none was given.
- "permanent": trying again will fail the same way: the network refused the
  message, the driver cannot encode the text, the arguments are wrong.
- "transient": worth trying later: no modem found, a timeout, no coverage, a
  busy line or device.

`describe(exc)` gives a sentence that names what happened in plain words. For
the driver's classes it names an AT command but never its arguments, so
neither a PIN (`AT+CPIN="..."`) nor the message text reaches it; an unknown
exception's own text is passed on as it is.

The driver's classes are recognised by name anywhere in the exception's class
hierarchy, so nothing here imports the driver, and look-alike stand-ins (tests'
fakes, a fork of the driver) are sorted the same way.
"""

import errno as _errno
import re
from typing import NamedTuple, Optional

__all__ = ["KINDS", "NOT_FOUND", "classify", "describe", "describe_port", "locked_sim"]

KINDS = ("uncertain", "pin-rejected", "pin-required", "permanent", "transient")

# The message of the exception send_sms raises when no port held a modem.
NOT_FOUND = "Gsm Device Not Found"

# +CMS ERROR codes (3GPP TS 27.005, TS 24.011) after which a later try may
# succeed: the network or the modem was busy, out of order or out of reach.
# Every other CMS code is the network refusing this message.
_TRANSIENT_CMS = frozenset({27, 38, 41, 42, 47, 331, 332, 500, 512, 513, 514, 515})
_CMS_TEXT: dict[Optional[int], str] = {
    1: "the number is not assigned",
    8: "the operator barred the message",
    10: "outgoing messages are barred",
    21: "the message was refused",
    27: "the destination is out of service",
    28: "the number is not known",
    29: "the facility was refused",
    38: "the network is out of order",
    41: "the network failed temporarily",
    42: "the network is congested",
    47: "the network had no resources",
    50: "the subscription does not allow it",
    96: "the message was malformed",
    304: "the message was malformed",
    330: "no message centre number is set",
    331: "there is no network service",
    332: "the network timed out",
    500: "the modem reported an unknown error",
}
# +CME ERROR codes (3GPP TS 27.007) after which a later try may succeed.
_TRANSIENT_CME = frozenset({14, 30, 31, 100, 515})
_CME_TEXT: dict[Optional[int], str] = {
    3: "the operation is not allowed",
    4: "the operation is not supported",
    10: "no SIM is inserted",
    13: "the SIM failed",
    14: "the SIM is busy",
    15: "the SIM is the wrong one",
    30: "there is no network service",
    31: "the network timed out",
    32: "only emergency calls are allowed",
    100: "the modem reported an unknown error",
}
# +CME ERROR codes of a SIM or modem locked by something other than the
# SIM's PIN (3GPP TS 27.007): the session raises them, offering no PIN, when
# AT+CPIN? names such a lock. Each wants a person with the right code.
_LOCK_CME: dict[Optional[int], str] = {
    5: "phone-to-SIM PIN (PH-SIM PIN)",
    6: "phone-to-first-SIM PIN (PH-FSIM PIN)",
    7: "phone-to-first-SIM PUK (PH-FSIM PUK)",
    17: "PIN2",
    18: "PUK2",
    40: "network personalisation PIN",
    41: "network personalisation PUK",
    42: "network subset personalisation PIN",
    43: "network subset personalisation PUK",
    44: "service provider personalisation PIN",
    45: "service provider personalisation PUK",
    46: "corporate personalisation PIN",
    47: "corporate personalisation PUK",
}
# The text of the driver's InvalidStateException that the session raises for
# a SIM state the modem does not name: "SIM not ready (<+CPIN answer>): ...".
_SIM_NOT_READY = "SIM not ready"
# Programming and data errors: the same call fails the same way again.
_PERMANENT_BUILTINS = frozenset(
    {
        "TypeError",
        "ValueError",
        "UnicodeError",
        "LookupError",
        "AttributeError",
        "NameError",
        "NotImplementedError",
        "AssertionError",
    }
)
# The driver's hierarchy (and a few built-in ones), for failures known only by
# their class name: the search's log records keep the name, not the class.
_BASES = {
    "IncorrectPinError": ("SecurityException", "CmeError", "CommandError", "GsmModemException"),
    "PinRequiredError": ("SecurityException", "CmeError", "CommandError", "GsmModemException"),
    "PukRequiredError": ("SecurityException", "CmeError", "CommandError", "GsmModemException"),
    "SecurityException": ("CmeError", "CommandError", "GsmModemException"),
    "CmeError": ("CommandError", "GsmModemException"),
    "SmscNumberUnknownError": ("CmsError", "CommandError", "GsmModemException"),
    "CmsError": ("CommandError", "GsmModemException"),
    "CommandError": ("GsmModemException",),
    "TimeoutException": ("GsmModemException",),
    "InterruptedException": ("InvalidStateException", "GsmModemException"),
    "InvalidStateException": ("GsmModemException",),
    "EncodingError": ("GsmModemException",),
    "PermissionError": ("OSError",),
    "FileNotFoundError": ("OSError",),
    "UnicodeEncodeError": ("UnicodeError", "ValueError"),
    "UnicodeDecodeError": ("UnicodeError", "ValueError"),
    "IndexError": ("LookupError",),
    "KeyError": ("LookupError",),
}

_ACKNOWLEDGED = re.compile(r"^\s*\+CMGS:\s*(\d+)")
_ERROR_CODE = re.compile(r"^(?:CME|CMS) (\d+)")
_ERRNO = re.compile(r"\[Errno (\d+)\]")
_COMMAND = re.compile(r"^\s*(AT[+^&]?[A-Z]*\??)", re.IGNORECASE)


class _Facts(NamedTuple):
    """What the sorting looks at, taken from an exception or from a class name and a text."""

    leaf: str
    names: frozenset[str]
    text: str
    code: Optional[int]  # the CME/CMS error code
    errno: Optional[int]
    reference: Optional[str]  # the message reference of a +CMGS acknowledgement
    not_found: Optional[int]  # for "Gsm Device Not Found": how many notes (ports given up) it carries


def one_line(text: str) -> str:
    """`text` with every run of white space (line ends included) made one space."""
    return " ".join(text.split())


def _text(exc: BaseException) -> str:
    # The driver's TimeoutException passes its (often absent) data on as the
    # argument, so that str() says "None"; that is no text at all.
    if not exc.args or exc.args == (None,):
        return ""
    try:
        return one_line(str(exc))
    except Exception:
        return ""


def _acknowledgement(lines: object) -> Optional[str]:
    """The message reference if the modem answered `+CMGS: <ref>` before the exchange broke off."""
    if isinstance(lines, str):
        lines = [lines]
    if not isinstance(lines, (list, tuple)):
        return None
    for line in lines:
        match = _ACKNOWLEDGED.match(line) if isinstance(line, str) else None
        if match:
            return match.group(1)
    return None


def _int(value: object) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _code_in(text: str) -> Optional[int]:
    match = _ERROR_CODE.match(text)
    return int(match.group(1)) if match else None


def _errno_in(text: str) -> Optional[int]:
    # pyserial wraps the OSError of open() into a SerialException whose text
    # carries the number: "could not open port X: [Errno 13] Permission denied".
    match = _ERRNO.search(text)
    return int(match.group(1)) if match else None


def _facts(exc: BaseException) -> _Facts:
    text = _text(exc)
    not_found = None
    if type(exc) is Exception and exc.args == (NOT_FOUND,):
        not_found = sum(isinstance(note, str) for note in getattr(exc, "__notes__", None) or ())
    code = _int(getattr(exc, "code", None))
    number = _int(getattr(exc, "errno", None))
    return _Facts(
        leaf=type(exc).__name__,
        names=frozenset(cls.__name__ for cls in type(exc).__mro__),
        text=text,
        code=code if code is not None else _code_in(text),
        errno=number if number is not None else _errno_in(text),
        reference=_acknowledgement(getattr(exc, "data", None)),
        not_found=not_found,
    )


def _facts_from(type_name: str, text: str) -> _Facts:
    text = one_line(text)
    return _Facts(
        leaf=type_name,
        names=frozenset((type_name,) + _BASES.get(type_name, ())),
        text=text,
        code=_code_in(text),
        errno=_errno_in(text),
        reference=_acknowledgement(text),
        not_found=None,
    )


def _pin_refused_by_error(facts: _Facts) -> bool:
    # A modem that answers a wrong PIN with a bare ERROR instead of +CME
    # ERROR: 16 makes the driver raise a CommandError for its AT+CPIN="..."
    # command; the SIM counted the try all the same, and send_sms treats it
    # as a rejection too.
    return "CommandError" in facts.names and facts.text.upper().startswith("AT+CPIN=")


def _kind(facts: _Facts) -> str:
    names = facts.names
    if facts.reference is not None:
        return "uncertain"
    if "IncorrectPinError" in names or _pin_refused_by_error(facts):
        return "pin-rejected"
    if "PinRequiredError" in names:
        return "pin-required"
    if "PukRequiredError" in names:
        return "permanent"
    if "CmsError" in names:
        return "transient" if facts.code in _TRANSIENT_CMS else "permanent"
    if "CmeError" in names:
        return "transient" if facts.code in _TRANSIENT_CME else "permanent"
    if "EncodingError" in names:
        return "permanent"
    if facts.not_found is not None or names & {"TimeoutException", "InvalidStateException", "CommandError"}:
        # A bare ERROR to a command is most often a modem still settling, or
        # a line another program talks on at the same time.
        return "transient"
    if names & {"OSError", "SerialException"}:
        return "transient"
    if names & _PERMANENT_BUILTINS:
        return "permanent"
    return "transient"


def _port_sentence(facts: _Facts) -> Optional[str]:
    number = facts.errno
    if number in (_errno.EACCES, _errno.EPERM):
        return "Permission to open the serial port was denied."
    if number == _errno.ENOENT:
        return "The serial port does not exist."
    if number == _errno.EBUSY:
        return "The serial port is busy: another program holds it."
    if number in (_errno.EIO, _errno.ENXIO, _errno.ENODEV):
        return "The serial port went away (input/output error)."
    return None


def _sentence(facts: _Facts) -> str:
    names, text, code = facts.names, facts.text, facts.code
    if facts.not_found is not None:
        if not facts.not_found:
            return "No GSM modem was found: no serial port could be opened."
        return "No GSM modem was found on the %d serial port%s tried." % (
            facts.not_found,
            "" if facts.not_found == 1 else "s",
        )
    if facts.reference is not None:
        return (
            "The modem acknowledged the message (reference %s), then the exchange broke off: "
            "the message has probably been sent." % facts.reference
        )
    if "KeyboardInterrupt" in names:
        return "Interrupted."
    if "IncorrectPinError" in names:
        return "The SIM rejected the PIN."
    if _pin_refused_by_error(facts):
        return "The SIM rejected the PIN (the modem answered ERROR to AT+CPIN)."
    if "PinRequiredError" in names:
        return "The SIM needs a PIN, and none was given."
    if "PukRequiredError" in names:
        return "The SIM is locked and needs its PUK."
    if "CmeError" in names and code is not None and code in _LOCK_CME:
        return "The SIM is locked and needs its %s; no PIN was offered to it (CME error %d)." % (_LOCK_CME[code], code)
    if "SmscNumberUnknownError" in names:
        return "The message was not sent: the SIM has no message centre (SMSC) number."
    shown = " (%s error %d)" % ("CMS" if "CmsError" in names else "CME", code) if code is not None else ""
    if "CmsError" in names:
        return "The message was not sent: %s%s." % (_CMS_TEXT.get(code, "the network or modem refused it"), shown)
    if "CmeError" in names:
        return "The modem reported an error: %s%s." % (_CME_TEXT.get(code, "it refused a command"), shown)
    if "EncodingError" in names:
        return "The driver could not encode the message text."
    if "InvalidStateException" in names:
        if text.startswith(_SIM_NOT_READY):
            detail = text[len(_SIM_NOT_READY) :].split(": no PIN")[0].strip()
            return "The SIM is not ready, in a state that takes no PIN %s; no PIN was offered to it." % detail
        if "denied" in text:
            return "The network denied the modem's registration: no network coverage."
        if "not searching" in text:
            return "The modem has no network coverage and is not searching for a network."
        return "The modem was not ready to send%s." % (" (%s)" % text if text else "")
    if "TimeoutException" in names:
        return "The modem did not answer in time."
    if "CommandError" in names:
        if "+CMGS" in text:
            return "The modem did not confirm that it took the message."
        # The command's text may hold the PIN or the message: name the command only.
        command = _COMMAND.match(text)
        if command:
            return "The modem answered ERROR to %s." % command.group(1).upper()
        return "The modem answered ERROR to a command."
    if "NotImplementedError" in names:
        return "The driver did not understand the modem's answers (NotImplementedError)."
    if names & {"OSError", "SerialException"}:
        sentence = _port_sentence(facts)
        if sentence:
            return sentence
        if "SerialException" in names:
            return "The serial port failed: %s." % text.rstrip(".") if text else "The serial port failed."
    if text:
        return text
    return "The call failed with %s, which gave no reason." % facts.leaf


def classify(exc: BaseException) -> str:
    """One of KINDS for an exception that a send, or one port's try, ended with."""
    return _kind(_facts(exc))


def modem_not_found(exc: BaseException) -> bool:
    """True when the search found no modem at all (the library's "Gsm Device Not Found")."""
    return _facts(exc).not_found is not None


def describe(exc: BaseException) -> str:
    """A plain sentence saying what the exception means."""
    return _sentence(_facts(exc))


def locked_sim(type_name: str, text: str) -> bool:
    """Whether a port given up (its exception's class name and text) has a SIM that wants its PUK or another code."""
    facts = _facts_from(type_name, text)
    return "PukRequiredError" in facts.names or ("CmeError" in facts.names and facts.code in _LOCK_CME)


def describe_port(type_name: str, text: str) -> tuple[str, str]:
    """(kind, sentence) for a port given up, known by its exception's class name and text alone.

    The search's log records and notes keep those two, not the exception.
    """
    facts = _facts_from(type_name, text)
    return _kind(facts), _sentence(facts)
