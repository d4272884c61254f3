"""Hostile objects shared by the hostile-input tests and the child interpreters they start (which import this file)."""

import os
import sys
import textwrap
import types

TESTS = os.path.dirname(os.path.abspath(__file__))
# What every child interpreter that runs a hostile snippet starts with: the
# hostile objects below, from this file, put on its sys.path.
CHILD_PRELUDE = """
import builtins, functools, gc, types
from hostile import Bomb, OddText, Raising, outcome, ours, throw
"""
# Up to 3.10 ModuleType.__new__ alone leaves a module without a namespace;
# from 3.11 every module object is given one at creation.
DICTLESS_MODULES = types.ModuleType.__new__(types.ModuleType).__dict__ is None


def run_hostile(fresh, code, **kwargs):
    """Runs `code` after CHILD_PRELUDE in a fresh interpreter (the `fresh` fixture); a crash fails the test, not
    the run."""
    return fresh(CHILD_PRELUDE + textwrap.dedent(code), path=[TESTS], **kwargs)


class Bomb(Exception):
    """Raised by the hostile objects below, so a test can tell their failure from any other."""


class Failure(Exception):
    """Raised by the stand-ins a test scripts to fail, where a test needs an error no code path raises itself."""


class OddText(str):
    """Text whose comparison, hashing and conversions all raise: only its characters can be used."""

    def __eq__(self, other):
        raise Bomb("__eq__")

    def __ne__(self, other):
        raise Bomb("__ne__")

    def __hash__(self):
        raise Bomb("__hash__")

    def __str__(self):
        raise Bomb("__str__")

    def __repr__(self):
        raise Bomb("__repr__")


class LyingText(str):
    """Text that claims to equal, and hash like, the package name whatever its characters."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return hash("pelloran")


class Raising:
    """An object every attribute access of which raises the given exception (with a new traceback each time)."""

    def __init__(self, error):
        object.__setattr__(self, "error", error)

    def __getattribute__(self, name):
        raise object.__getattribute__(self, "error").with_traceback(None)


def truth_object(**methods):
    """An object of a new class with the given special methods (__bool__, __len__, __iter__, ...)."""
    return type("Truth", (), methods)()


def throw(error):
    # Each raise starts a new traceback: a re-raised instance would keep every earlier one, and their frames.
    raise error.with_traceback(None)


def outcome(call):
    """What a call did, in a form a child prints as JSON: ["raised", class, text, name] or ["returned", ...]."""
    try:
        value = call()
    except BaseException as exc:
        return ["raised", type(exc).__name__, str(exc), getattr(exc, "name", None)]
    return ["returned", type(value).__name__, getattr(value, "BAUDRATE", None)]


def ours():
    """The names of the package's modules in sys.modules, sorted."""
    return sorted(name for name in sys.modules if "pelloran" in name)
