"""The simulator as a program: `python -m pelloran.simulator [options]`, the same as `pelloran simulate`."""

import sys

from pelloran._simulate import main

if __name__ == "__main__":
    sys.exit(main())
