#!/usr/bin/python3
"""A TCP relay that puts delay on the path to a server, as a distant or slow network does.

    delay_relay.py LISTEN_HOST UPSTREAM_HOST UPSTREAM_PORT [--connect-ms 200] [--first-ms 200]

Listens on LISTEN_HOST with a port the system picks and prints {"port": N} once bound. For
each connection it waits --connect-ms before it connects to the upstream server (what the
client sends meanwhile is held), then holds the first bytes of the upstream's answer another
--first-ms before passing them on; after that, bytes flow both ways as they come, and a close
or half-close on one side is passed to the other. It knows nothing of HTTP or TLS.
Stops when its stdin closes.
"""
import argparse
import asyncio
import json
import sys


async def pipe(reader, writer, delay_first):
    first = True
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if first and delay_first > 0:
                await asyncio.sleep(delay_first)
            first = False
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.transport.abort()


async def relay(args, client_reader, client_writer):
    await asyncio.sleep(args.connect_ms / 1000)
    try:
        up_reader, up_writer = await asyncio.open_connection(args.upstream_host, args.upstream_port)
    except OSError:
        client_writer.transport.abort()
        return
    await asyncio.gather(pipe(client_reader, up_writer, 0),
                         pipe(up_reader, client_writer, args.first_ms / 1000))
    for w in (up_writer, client_writer):
        w.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("listen_host")
    p.add_argument("upstream_host")
    p.add_argument("upstream_port", type=int)
    p.add_argument("--connect-ms", type=int, default=200)
    p.add_argument("--first-ms", type=int, default=200)
    args = p.parse_args()
    server = await asyncio.start_server(lambda r, w: relay(args, r, w), args.listen_host, 0,
                                        backlog=256)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
