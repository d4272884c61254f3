"""The simulator as a program: `python -m pelloran.simulator [options]`, the same as `pelloran simulate`.

It also stops at the end of its standard input, so that it ends with the process that feeds it.
"""

import argparse
import sys
from collections.abc import Sequence
from typing import Optional

from pelloran._cli.commands import simulate


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m pelloran.simulator")
    simulate.add_arguments(parser)
    parser.description = (parser.description or "").replace("or SIGTERM.", "SIGTERM or the end of standard input.")
    parser.add_argument(
        "--ignore-stdin", action="store_true", help="keep running at end of standard input (for use without a terminal)"
    )
    options = parser.parse_args(argv)
    options.stop_at_eof = not options.ignore_stdin
    return simulate.run(options)


if __name__ == "__main__":
    sys.exit(main())
