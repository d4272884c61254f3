"""Scriptable stand-ins for pyserial and the modem driver, importable as fakes.serial and fakes.gsmmodem.modem,
and for the two standard modules the submodule reads, `sys` (its platform) and `glob`."""

import types

# The patterns serial_ports() hands glob, on Linux (and Cygwin) and on macOS: the one statement of the library's
# candidate rule that the tests and the benchmarks share. A glob stand-in that answers only these finds any other
# rule out (benchmarks/pure_send_sms.py is a rendering of the library itself, held to it call for call).
LINUX_PATTERN = "/dev/tty[A-Za-z]*"
DARWIN_PATTERN = "/dev/tty.*"


def platform(name):
    """A stand-in for `sys` whose platform is `name`."""
    return types.SimpleNamespace(platform=name)


def glob(matches, log=None):
    """A stand-in for the `glob` module: glob(pattern) answers a new list from `matches` (pattern -> names;
    an unknown pattern raises KeyError), and appends ("glob", pattern) to `log` when one is given."""
    if log is None:

        def glob(pattern):
            return list(matches[pattern])
    else:

        def glob(pattern):
            log.append(("glob", pattern))
            return list(matches[pattern])

    return types.SimpleNamespace(glob=glob)
