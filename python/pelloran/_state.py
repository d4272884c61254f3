"""Where the command-line program keeps what it remembers between runs: the user's state folder."""

import os

import platformdirs

STATE_DIR_VARIABLE = "PELLORAN_STATE_DIR"


def state_dir(create: bool = True) -> str:
    """The folder for pelloran's remembered state (PELLORAN_STATE_DIR, else the platform's user state folder).

    With `create`, the folder is made (readable by the user alone) when it does not exist yet.
    """
    path = os.environ.get(STATE_DIR_VARIABLE) or platformdirs.user_state_dir("pelloran", appauthor=False)
    if create:
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path
