"""The `pelloran` program's parts: the commands (`commands/`) and the plumbing they share, below them.

Nothing here is public API. `pelloran.cli` holds the command table and imports
only the command that runs; a command imports the plumbing, never another command.
"""
