"""`python -m pelloran.simulator`: the simulator's program (program.py), which also stops at the end of its standard input."""

import sys

from .program import main

if __name__ == "__main__":
    sys.exit(main())
