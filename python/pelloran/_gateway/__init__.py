"""The SMS gateway behind `pelloran serve`: webhooks and a JSON API in, the outbox behind them, the modem at the end.

Only the program imports this package, and only when `serve` runs: it needs the `serve` extra (aiohttp and the
Prometheus client), which the rest of pelloran does without.
"""
