"""The commands of `pelloran`, one module each: `add_arguments(parser)` and `run(options) -> int`."""
