#!/usr/bin/python3
"""An HTTP proxy that knows names no name server knows, as a company's proxy does.

    http_proxy.py HOST [--map NAME=ADDRESS ...] [--tunnel close|silent] [--refuse STATUS]

Listens on TCP HOST (a free port) and prints {"port": N} once bound. Takes requests in
absolute form ("GET http://NAME:PORT/path HTTP/1.1") and CONNECT NAME:PORT; a NAME of --map is
reached at its ADDRESS, an address as it is, anything else gets 502. Bytes then go both ways
until either side closes. It adds no Via field to what it passes on, as many proxies do not.
With --tunnel it answers "200" to CONNECT and then closes the tunnel, or keeps it open and
silent, without reaching the server; with --refuse it answers every request with STATUS and a
Proxy-Authenticate field. Stops when its stdin closes.
"""
import argparse
import asyncio
import json
import sys
import urllib.parse


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


class Proxy:
    def __init__(self, names, tunnel=None, refuse=None):
        self.names = names
        self.tunnel = tunnel
        self.refuse = refuse

    def address(self, name):
        if name in self.names:
            return self.names[name]
        if all(part.isdigit() for part in name.split(".")) and name.count(".") == 3:
            return name
        return None

    async def serve(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        if self.refuse is not None:
            # The body read first: closing with it unread would reset the connection before the
            # client reads the answer.
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    await reader.readexactly(int(value))
            writer.write(f"HTTP/1.1 {self.refuse} Refused\r\nProxy-Authenticate: Basic "
                         f"realm=\"proxy\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
            await writer.drain()
            writer.close()
            return
        if method == "CONNECT" and self.tunnel is not None:
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            if self.tunnel == "silent":
                await reader.read()  # until the client gives up
            writer.close()
            return
        if method == "CONNECT":
            name, _, port = target.rpartition(":")
            path_head = None
        else:
            url = urllib.parse.urlsplit(target)
            name, port = url.hostname, url.port or 80
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            # One request per connection: only the first head is rewritten to origin form.
            rest = [l for l in lines[1:]
                    if l and not l.lower().startswith(("proxy-", "connection:"))]
            head_lines = [f"{method} {path} {version}"] + rest + ["Connection: close", "", ""]
            path_head = "\r\n".join(head_lines).encode("latin-1")
        address = self.address(name)
        if address is None:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection(address, int(port))
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        if path_head is None:
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
        else:
            up_writer.write(path_head)
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("--map", action="append", default=[])
    p.add_argument("--tunnel", choices=["close", "silent"])
    p.add_argument("--refuse", type=int)
    args = p.parse_args()
    names = dict(entry.split("=", 1) for entry in args.map)
    proxy = Proxy(names, args.tunnel, args.refuse)
    server = await asyncio.start_server(proxy.serve, args.host, 0)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
