"""A scriptable stand-in for the modem driver package."""
