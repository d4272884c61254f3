"""The gateway benchmark's baseline: a plain aiohttp app that takes POST /v1/messages and writes one SQLite row per
request on a thread, answering 202. What a gateway costs at the least; run by gateway_load.py as
`python benchmarks/baseline_app.py DATABASE` (it prints the port it listens on, on 127.0.0.1)."""

import asyncio
import sqlite3
import sys
import threading

from aiohttp import web


def main() -> None:
    database = sys.argv[1]
    local = threading.local()

    def write(number: str, text: str) -> int:
        connection = getattr(local, "connection", None)
        if connection is None:
            connection = local.connection = sqlite3.connect(database, isolation_level=None)
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=FULL")
            connection.execute("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, number TEXT, text TEXT)")
        cursor = connection.execute("INSERT INTO messages (number, text) VALUES (?, ?)", (number, text))
        return int(cursor.lastrowid)

    async def post(request: web.Request) -> web.Response:
        body = await request.json()
        id = await asyncio.get_running_loop().run_in_executor(None, write, body["to"], body["text"])
        return web.json_response({"id": id}, status=202)

    app = web.Application()
    app.router.add_post("/v1/messages", post)

    async def serve() -> None:
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        print(site._server.sockets[0].getsockname()[1], flush=True)  # type: ignore[union-attr]
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
