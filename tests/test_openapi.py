"""The gateway's OpenAPI document: valid OpenAPI 3.1 by a maintained validator, served by a running gateway, naming
every route the gateway has and no other, and docs/api.md made from it."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

from gateway_server import Gateway, environment  # noqa: E402
from pelloran._gateway import app, openapi  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "openapi-token-for-tests"


def test_the_document_is_valid_openapi_3_1():
    validator = pytest.importorskip("openapi_spec_validator", reason="openapi-spec-validator checks the document")
    document = openapi.document()
    assert document["openapi"].startswith("3.1.")
    validator.validate(document)


def test_the_document_names_every_route_and_no_other():
    documented = {(method.upper(), path) for path, item in openapi.document()["paths"].items() for method in item}
    routed = {(method, path) for method, path, _ in app.ROUTES}
    assert documented == routed


def test_a_running_gateway_serves_it_without_a_token_and_answers_each_route(tmp_path):
    config = tmp_path / "pelloran.toml"
    config.write_text('[serve]\ntokens = ["%s"]\n' % TOKEN, encoding="utf-8")
    config.chmod(0o600)
    served = Gateway(["--no-deliver", "--config", str(config), "--store", "sqlite:///%s" % (tmp_path / "o.sqlite3")])
    try:
        status, document, headers = served.request("GET", openapi.PATH)
        assert (status, headers["Content-Type"].split(";")[0]) == (200, "application/json")
        assert document == openapi.document()
        for path, item in document["paths"].items():
            for method in item:
                _, answer, _ = served.request(method.upper(), path.replace("{id}", "1"), token=TOKEN, raw=b"{}")
                # A route the gateway lacks answers aiohttp's "Not Found" or "Method Not Allowed".
                shown = str(answer)
                assert "Not Found" not in shown and "Method Not Allowed" not in shown, (method, path, answer)
    finally:
        served.kill()


def test_the_docs_page_is_made_from_the_document():
    checked = subprocess.run(
        [sys.executable, os.path.join(TOP, "tools", "api_page.py"), "--check"],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert checked.returncode == 0, checked.stderr
