"""The package's version, written here once: the build reads it into the distribution's metadata, `--version` prints it."""

import argparse
from collections.abc import Sequence
from typing import Any, NoReturn, Optional, Union

# pyproject.toml takes the distribution's version from this line (scikit-build-core's regex provider), so the
# program knows it without reading the installed metadata, which costs more than the rest of its start.
VERSION = "0.1.0"


class VersionAction(argparse.Action):
    """Prints "pelloran VERSION" on standard output and exits 0."""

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
        # Standard output, as other programs print their version; parser.exit writes to standard error.
        print("%s %s" % (parser.prog, VERSION))
        parser.exit(0)
