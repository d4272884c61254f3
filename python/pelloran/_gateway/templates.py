"""Alert texts: a template for each status (firing and resolved; Uptime Kuma's down, up and test; PagerDuty's
trigger), rendered with `string.Template`.

`string.Template` only substitutes names from the mapping it is given: a template can neither call nor reach an
attribute, so a template from a config file cannot read anything but the alert it renders (`str.format` walks
attributes and items, `{alert.__class__...}`, and is not used).

Placeholders: `$status` (FIRING or RESOLVED), `$alertname`, `$labels` (the main labels as `name=value`),
`$summary` (the summary annotation, else the description), and any single label or annotation as
`$label_NAME` or `$annotation_NAME` (empty when the alert has none). Punctuation left dangling by an empty
placeholder, and runs of spaces, are tidied away, so the default reads well for an alert without labels or summary.
"""

from __future__ import annotations

import re
import string
from collections.abc import Iterator, Mapping

from pelloran._gateway.alerts import DOWN, FIRING, RESOLVED, TEST, TRIGGER, UP, Alert

# One template for each status an alert may have: Alertmanager's and Grafana's firing and resolved, Uptime Kuma's
# down, up and test, a PagerDuty event's trigger.
DEFAULTS = {
    FIRING: "$status $alertname $labels: $summary",
    RESOLVED: "$status $alertname $labels: $summary",
    DOWN: "$status $alertname: $summary",
    UP: "$status $alertname: $summary",
    TEST: "$status $alertname: $summary",
    TRIGGER: "$label_severity on $label_source: $summary",
}

# The labels that tell one alert of a rule from another, in the order they are shown. Prometheus adds many more
# (job, prometheus, replica...) that make a text long without telling the reader which thing is wrong.
MAIN_LABELS = ("severity", "instance", "service", "job")

NAMES = ("status", "alertname", "labels", "summary")
_PREFIXES = ("label_", "annotation_")


class TemplateError(ValueError):
    """A template that cannot render; the message names the template and the fault."""


class _Values(Mapping[str, str]):
    """What a template may name: the fixed names, and any label or annotation (empty when the alert lacks it)."""

    def __init__(self, alert: Alert) -> None:
        self._alert = alert
        labels = " ".join("%s=%s" % (name, alert.labels[name]) for name in MAIN_LABELS if alert.labels.get(name))
        summary = alert.annotations.get("summary") or alert.annotations.get("description") or ""
        self._fixed = {
            "status": alert.status.upper(),
            "alertname": alert.name,
            "labels": labels,
            "summary": summary,
        }

    def __getitem__(self, key: str) -> str:
        if key in self._fixed:
            return self._fixed[key]
        if key.startswith("label_"):
            return self._alert.labels.get(key[len("label_") :], "")
        if key.startswith("annotation_"):
            return self._alert.annotations.get(key[len("annotation_") :], "")
        raise KeyError(key)

    def __iter__(self) -> Iterator[str]:
        return iter(self._fixed)

    def __len__(self) -> int:
        return len(self._fixed)


# Each of these takes time in proportion to the text: none can backtrack over a run it has already passed.
_DANGLING = [
    (re.compile(r"\(\s*\)|\[\s*\]"), ""),  # brackets around nothing
    (re.compile(r"[ \t]+"), " "),
    (re.compile(r" ([:,;.])"), r"\1"),  # a separator that lost what stood before it
]
# A separator that lost what stood after it. Not a pattern anchored at the end: `[\s:,;\-]+$` tries again at every
# character of a long run that does not end the text, and ":" * 100000 + "x" held the loop for half a minute.
_TRAILING = frozenset(":,;-")


def _tidy(text: str) -> str:
    for pattern, replacement in _DANGLING:
        text = pattern.sub(replacement, text)
    end = len(text)
    while end and (text[end - 1] in _TRAILING or text[end - 1].isspace()):
        end -= 1
    return text[:end].strip()


def _check(name: str, source: str) -> string.Template:
    if not isinstance(source, str) or not source.strip():
        raise TemplateError("the %s template is empty" % name)
    template = string.Template(source)
    for match in template.pattern.finditer(source):
        if match.group("invalid") is not None:
            line = source[: match.start()].count("\n") + 1
            raise TemplateError("the %s template has a stray $ at line %d (write $$ for a dollar sign)" % (name, line))
        placeholder = match.group("named") or match.group("braced")
        if placeholder and placeholder not in NAMES and not placeholder.startswith(_PREFIXES):
            raise TemplateError(
                "the %s template names $%s; it may use %s, $label_NAME and $annotation_NAME"
                % (name, placeholder, ", ".join("$" + known for known in NAMES))
            )
    return template


class Templates:
    """The templates of every status, checked once when they are loaded."""

    def __init__(self, sources: Mapping[str, str] | None = None) -> None:
        sources = dict(sources or {})
        unknown = sorted(set(sources) - set(DEFAULTS))
        if unknown:
            raise TemplateError("unknown template %s: the templates are %s" % (", ".join(unknown), ", ".join(DEFAULTS)))
        self._templates = {name: _check(name, sources.get(name, default)) for name, default in DEFAULTS.items()}

    def render(self, alert: Alert) -> str:
        """The text for one alert."""
        return _tidy(self._templates[alert.status].substitute(_Values(alert)))
