"""What the tests hand the outside programs they start (redis-server, Alertmanager, promtool, gammu, smstools, groff,
systemd-analyze)."""

import os

# The sanitizer run preloads its runtimes into every process it starts: into an
# outside program they would report that program's own leaks as failures, and
# that program is not what is being tested.
_SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def environment():
    """This process's environment without the sanitizer run's preloaded runtimes."""
    return {key: value for key, value in os.environ.items() if key not in _SANITIZER_VARIABLES}
