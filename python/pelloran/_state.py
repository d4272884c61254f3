"""Where the command-line program keeps what it remembers between runs: the user's state folder."""

import json
import os
from typing import Optional

STATE_DIR_VARIABLE = "PELLORAN_STATE_DIR"
# Set by systemd for a unit with StateDirectory=: the folder it made for the
# unit's user (/var/lib/pelloran), colon-separated when the unit names several.
SYSTEMD_VARIABLE = "STATE_DIRECTORY"


def state_dir(create: bool = True) -> str:
    """The folder for pelloran's remembered state, the first of:

    - PELLORAN_STATE_DIR;
    - STATE_DIRECTORY (its first entry), which systemd sets for a service with StateDirectory=;
    - the platform's user state folder ($XDG_STATE_HOME/pelloran, else ~/.local/state/pelloran on Linux).

    A service's user often has no home (/nonexistent), so a unit must not be
    left to the last choice. With `create`, the folder is made (readable by
    the user alone) when it does not exist yet.
    """
    path = os.environ.get(STATE_DIR_VARIABLE) or os.environ.get(SYSTEMD_VARIABLE, "").split(":")[0]
    if not path:
        # Imported here, as tempfile below: a run that remembers nothing does not pay for them at start.
        import platformdirs

        path = platformdirs.user_state_dir("pelloran", appauthor=False)
    if create:
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def write_json(name: str, value: object, indent: Optional[int] = None) -> None:
    """Writes `value` as JSON to the file `name` in the state folder, whole or not at all.

    The text goes to a temporary file in the same folder, which is then renamed
    over the old one: two runs finishing at once leave one whole file, never a
    torn mix of both. Raises OSError when the folder cannot be written.
    """
    import tempfile

    folder = state_dir(create=True)
    descriptor, temporary = tempfile.mkstemp(prefix=".%s." % os.path.splitext(name)[0], dir=folder)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            json.dump(value, stream, indent=indent)
            stream.write("\n")
        os.replace(temporary, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
