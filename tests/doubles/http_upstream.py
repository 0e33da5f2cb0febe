#!/usr/bin/python3
"""A resource behind the service gateway, for the gateway's tests and benchmark.

Serves plain HTTP on 127.0.0.1 and a free port (or --port). When ready it prints one JSON
line: {"port": ...}.

  /redirect       302 to /elsewhere with a header of its own
  /chunked        a body sent in chunks, without Content-Length
  /bench          a fixed short body (for the benchmark)
  anything else   200 with JSON: the method, the path and query, the raw headers in order
                  and the body as text
"""
import argparse
import asyncio
import json
import sys

from aiohttp import web


async def handle(request: web.Request) -> web.StreamResponse:
    if request.path == "/bench":
        return web.Response(text="hello from the resource\n")
    if request.path == "/redirect":
        return web.Response(status=302, headers={"Location": "/elsewhere", "X-Upstream": "yes"})
    if request.path == "/chunked":
        response = web.StreamResponse(status=200)
        response.enable_chunked_encoding()
        await response.prepare(request)
        for part in (b"one,", b"two,", b"three"):
            await response.write(part)
        await response.write_eof()
        return response
    body = await request.read()
    echo = {
        "method": request.method,
        "path_qs": request.raw_path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
    }
    return web.Response(text=json.dumps(echo), content_type="application/json")


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
