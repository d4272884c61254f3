"""The bound on a send's wait for a port another program holds, as the program sets it for one call."""

import contextlib
import os
from collections.abc import Iterator
from typing import Optional

# Read by send_sms at each call: seconds to wait for a held port (default 120).
VARIABLE = "PELLORAN_LOCK_TIMEOUT"


@contextlib.contextmanager
def wait_bound(bound: Optional[float]) -> Iterator[None]:
    """Sets PELLORAN_LOCK_TIMEOUT to `bound` for the duration of a with block (None leaves it alone)."""
    if bound is None:
        yield
        return
    saved = os.environ.get(VARIABLE)
    os.environ[VARIABLE] = repr(bound)
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(VARIABLE, None)
        else:
            os.environ[VARIABLE] = saved
