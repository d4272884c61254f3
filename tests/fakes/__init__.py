"""Scriptable stand-ins for pyserial and the modem driver, importable as fakes.serial and fakes.gsmmodem.modem,
and for the two standard modules the submodule reads, `sys` (its platform) and `glob`."""

import types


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
