#!/usr/bin/python3
"""A DNS server for names that resolve slowly or never, as a distant or broken one is.

    slow_name_server.py HOST ADDRESS [--delay-ms 200] [--revive-file PATH] [--records PATH]

Listens on UDP HOST:53 and prints "listening" once bound. By the first label of the name:
  slow...   A: ADDRESS after --delay-ms; AAAA: no address (NOERROR) after the same delay
  never...  no answer, ever
  empty...  no address of any type (NOERROR) at once
  revive... no answer until the file --revive-file exists; then as slow..., at once
  servfail... SERVFAIL at once
  refused...  REFUSED at once
  a name of the --records file (hosts-file lines): its A or AAAA records at once, in the
      file's order, every time (no address of the type asked: NOERROR without one)
  anything else: NXDOMAIN at once
Prints one line per query ("<label> <type>"). Stops when its stdin closes.
"""
import argparse
import asyncio
import os
import socket
import struct
import sys


def question_end(data):
    at = 12
    while data[at] != 0:
        at += 1 + data[at]
    return at + 1 + 4


def reply(query, rcode, address=None, records=(), truncated=False):
    end = question_end(query)
    (qid,) = struct.unpack("!H", query[:2])
    records = list(records) + ([(1, socket.inet_aton(address))] if address else [])
    flags = 0x8180 | rcode | (0x0200 if truncated else 0)
    header = struct.pack("!HHHHHH", qid, flags, 1, len(records), 0, 0)
    out = header + query[12:end]
    for rtype, data in records:
        out += struct.pack("!HHHIH", 0xC00C, rtype, 1, 5, len(data)) + data
    return out


def read_records(path):
    """{name: [(type, address bytes)]} from hosts-file lines, in their order."""
    records = {}
    if not path:
        return records
    with open(path) as lines:
        for line in lines:
            words = line.split("#")[0].split()
            if len(words) < 2:
                continue
            family = socket.AF_INET6 if ":" in words[0] else socket.AF_INET
            data = socket.inet_pton(family, words[0])
            for name in words[1:]:
                records.setdefault(name.lower(), []).append(
                    (28 if family == socket.AF_INET6 else 1, data))
    return records


def query_name(data):
    labels, at = [], 12
    while data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
        at += 1 + data[at]
    return ".".join(labels).lower()


class Server(asyncio.DatagramProtocol):
    def __init__(self, args):
        self.args = args
        self.records = read_records(args.records)

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, query, client):
        if len(query) < 17:
            return
        label = query[13:13 + query[12]].decode("ascii", "replace").lower()
        end = question_end(query)
        (qtype,) = struct.unpack("!H", query[end - 4:end - 2])
        print(label, qtype, flush=True)
        name = query_name(query)
        if name in self.records:
            self.transport.sendto(
                reply(query, 0, records=[r for r in self.records[name] if r[0] == qtype]), client)
            return
        if label.startswith("never"):
            return
        if label.startswith("empty"):
            self.transport.sendto(reply(query, 0), client)
            return
        if label.startswith("servfail"):
            self.transport.sendto(reply(query, 2), client)
            return
        if label.startswith("truncate"):
            self.transport.sendto(reply(query, 0, truncated=True), client)
            return
        if label.startswith("refused"):
            self.transport.sendto(reply(query, 5), client)
            return
        if label.startswith("revive"):
            if self.args.revive_file and os.path.exists(self.args.revive_file):
                self.transport.sendto(
                    reply(query, 0, self.args.address if qtype == 1 else None), client)
            return
        if label.startswith("slow"):
            answer = reply(query, 0, self.args.address if qtype == 1 else None)
            asyncio.get_running_loop().call_later(self.args.delay_ms / 1000,
                                                  self.transport.sendto, answer, client)
            return
        self.transport.sendto(reply(query, 3), client)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("address")
    p.add_argument("--delay-ms", type=int, default=200)
    p.add_argument("--revive-file")
    p.add_argument("--records")
    args = p.parse_args()
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: Server(args),
                                                       local_addr=(args.host, 53))
    # A burst of a few hundred queries (tests start that many lookups at once) overflows the
    # default receive buffer while this process waits for a busy CPU, and a dropped query of a
    # "never" name is not asked again for the resolver's whole timeout.
    sock = transport.get_extra_info("socket")
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE, as root
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    # TCP: connections are taken and held, and nothing is ever answered.
    held = []

    async def hold(reader, writer):
        held.append(writer)
        await reader.read()

    await asyncio.start_server(hold, args.host, 53, backlog=4096)
    print("listening", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
