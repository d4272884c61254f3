"""Type information for the package pelloran; importing it binds nothing public (pelloran.send_sms is imported on its own)."""
