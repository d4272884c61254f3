"""Scriptable stand-ins for pyserial and the modem driver, importable as fakes.serial and fakes.gsmmodem.modem."""
