"""The bound on a send's wait for a port another program holds, as the program sets it for one call."""

import contextlib
from collections.abc import Iterator
from typing import Optional

from pelloran import _device_lock

# Read by send_sms at each call when the program sets no bound: seconds to wait for a held port (default 120).
VARIABLE = _device_lock.LOCK_TIMEOUT_VARIABLE


@contextlib.contextmanager
def wait_bound(bound: Optional[float]) -> Iterator[None]:
    """Every wait for a held port in the process keeps to `bound` seconds for the duration of a with block, in
    place of PELLORAN_LOCK_TIMEOUT (None leaves the bound alone)."""
    if bound is None:
        yield
        return
    saved = _device_lock.set_wait_bound(bound)
    try:
        yield
    finally:
        _device_lock.set_wait_bound(saved)
