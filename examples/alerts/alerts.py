"""A user's alerting code: texts the on-call phone when something breaks."""

import logging

from pelloran.send_sms import send_sms

ON_CALL = "+15555550123"
log = logging.getLogger(__name__)


def send_alert(host: str, problem: str, number: str = ON_CALL) -> bool:
    """Texts the on-call phone; returns False, and logs why, when the message could not go out."""
    try:
        send_sms(number, "ALERT %s: %s" % (host, problem))
    except Exception as exc:
        log.error("alert for %s not sent: %s", host, exc)
        return False
    return True
