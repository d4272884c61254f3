"""The program's `--version`: the version of the installed distribution, read from its metadata."""

import argparse
from collections.abc import Sequence
from typing import Any, NoReturn, Optional, Union

DISTRIBUTION = "pelloran"


def installed_version() -> Optional[str]:
    """The version pip recorded for the installed distribution, or None when there is no record of it."""
    # Imported here: it costs a few milliseconds that only --version should pay.
    import importlib.metadata

    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return None


class VersionAction(argparse.Action):
    """Prints "pelloran VERSION" and exits 0; exits 1 with a one-line message when nothing is installed."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        kwargs.setdefault("help", "print the installed version and exit")
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Union[str, Sequence[Any], None],
        option_string: Optional[str] = None,
    ) -> NoReturn:
        version = installed_version()
        if version is None:
            parser.exit(1, "%s: no installed distribution %r to read a version from\n" % (parser.prog, DISTRIBUTION))
        # Standard output, as other programs print their version; parser.exit writes to standard error.
        print("%s %s" % (parser.prog, version))
        parser.exit(0)
