#!/usr/bin/python3
"""A resource behind the service gateway, for the gateway's tests and benchmark.

Serves plain HTTP on 127.0.0.1 and a free port (or --port). When ready it prints one JSON
line: {"port": ...}.

  /redirect       302 to /elsewhere with a header of its own
  /chunked        a body sent in chunks, without Content-Length
  /bench          a fixed short body (for the benchmark)
  /pattern?bytes=N[&chunked=1]
                  N bytes of the pattern (byte i is i % 251), streamed, with Content-Length or
                  in chunks
  /check-pattern  reads the request body as it comes and answers JSON: its length and whether
                  it is the pattern
  anything else   200 with JSON: the method, the path and query, the raw headers in order
                  and the body as text
"""
import argparse
import asyncio
import json
import sys

from aiohttp import web


# Byte i of the pattern is i % 251: a part lost, doubled or moved shifts it (a prime does not
# divide the sizes transfers come in).
PATTERN = bytes(range(251)) * 300
BLOCK = 251 * 261  # about 64 KiB, starting at pattern offset 0 each time


async def send_pattern(request: web.Request) -> web.StreamResponse:
    total = int(request.query["bytes"])
    response = web.StreamResponse(status=200)
    if request.query.get("chunked"):
        response.enable_chunked_encoding()
    else:
        response.content_length = total
    await response.prepare(request)
    sent = 0
    while sent < total:
        n = min(BLOCK, total - sent)
        await response.write(PATTERN[:n])
        sent += n
    await response.write_eof()
    return response


async def check_pattern(request: web.Request) -> web.Response:
    length = 0
    intact = True
    async for chunk in request.content.iter_chunked(65536):
        start = length % 251
        if intact and chunk != PATTERN[start:start + len(chunk)]:
            intact = False
        length += len(chunk)
    return web.Response(text=json.dumps({"length": length, "intact": intact}),
                        content_type="application/json")


async def handle(request: web.Request) -> web.StreamResponse:
    if request.path == "/pattern":
        return await send_pattern(request)
    if request.path == "/check-pattern":
        return await check_pattern(request)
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
