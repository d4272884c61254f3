"""docs/api.md, the gateway's HTTP API page, made from its OpenAPI document (pelloran._gateway.openapi).

    python tools/api_page.py          writes docs/api.md
    python tools/api_page.py --check  exits 1 when docs/api.md differs from what the document gives

tests/test_openapi.py fails while the page is out of date.
"""

import json
import os
import sys

from pelloran._gateway import openapi

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(TOP, "docs", "api.md")


def _cell(text):
    return " ".join(str(text).split()).replace("|", "\\|")


def _schema(schema):
    if "$ref" in schema:
        name = schema["$ref"].rsplit("/", 1)[1]
        return "[%s](#%s)" % (name, name.lower())
    return "`%s`" % json.dumps(schema, separators=(", ", ": "))


def page():
    document = openapi.document()
    # The version changes with every release; the page does not.
    document["info"]["version"] = "the running gateway's"
    lines = [
        "# HTTP API",
        "",
        "<!-- Made by tools/api_page.py from pelloran._gateway.openapi; do not edit by hand. -->",
        "",
        "The gateway's API as its OpenAPI %s document describes it; a running `pelloran serve` gives the "
        "document itself at `GET %s` (no token needed). Every request needs one of the `[serve]` tokens, as "
        "`Authorization: Bearer TOKEN` or as Basic auth's password, except where the table says otherwise. See "
        "[Gateway](gateway.md) for what each endpoint does." % (document["openapi"], openapi.PATH),
        "",
        "| Method | Path | What it does | Token | Body | Answers |",
        "|---|---|---|---|---|---|",
    ]
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            token = "no" if operation.get("security") == [] else "yes"
            body = operation.get("requestBody", {}).get("content", {}).get("application/json", {}).get("schema")
            answers = ", ".join(sorted(operation["responses"]))
            lines.append(
                "| %s | `%s` | %s | %s | %s | %s |"
                % (
                    method.upper(),
                    path,
                    _cell(
                        operation["summary"] + (". " + operation["description"] if "description" in operation else "")
                    ),
                    token,
                    _schema(body) if body else "",
                    answers,
                )
            )
    lines += ["", "## Schemas", ""]
    for name, schema in document["components"]["schemas"].items():
        lines += ["### %s" % name, "", "```json", json.dumps(schema, indent=2), "```", ""]
    lines += ["## The document", "", "```json", json.dumps(document, indent=2), "```", ""]
    return "\n".join(lines)


def main(argv):
    text = page()
    if argv == ["--check"]:
        with open(PAGE, encoding="utf-8") as stream:
            if stream.read() != text:
                print("docs/api.md is out of date: run python tools/api_page.py", file=sys.stderr)
                return 1
        return 0
    with open(PAGE, "w", encoding="utf-8") as stream:
        stream.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
