"""Binding names in a module's namespace for the length of a with block: how a caller sets the submodule's settings for one call."""

import contextlib
from collections.abc import Iterator, Mapping, MutableMapping
from types import ModuleType
from typing import Union

_MISSING = object()


@contextlib.contextmanager
def rebound(namespace: Union[ModuleType, MutableMapping[str, object]], values: Mapping[str, object]) -> Iterator[None]:
    """Binds `values` in a module's (or a namespace dict's) names for the duration of a with block.

    The submodule's functions look their settings up in its namespace at each call (PIN, BAUDRATE, serial_ports,
    ...), so rebinding them there is how a caller sets them for one call; on the way out every name gets back what
    it had, and a name that was not there is removed again.
    """
    names = vars(namespace) if isinstance(namespace, ModuleType) else namespace
    saved = {name: names.get(name, _MISSING) for name in values}
    try:
        names.update(values)
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                names.pop(name, None)
            else:
                names[name] = value
