#!/usr/bin/python3
"""NAT probe responder for tests.

Answers each probe datagram {"type":"probe","nonce":"N"} with
{"type":"probe_reply","nonce":"N","your_addr":"<source seen>"}.

When ready it prints one JSON line: {"address": ..., "port": ..., "other_port": ...}.
Each request it sees is then printed as {"request": n, "from": "addr:port", "answered": bool}.

Switches:
  --drop N          ignore the first N requests
  --delay SECONDS   answer each request this long after it arrived
  --from-other      answer from a second socket (other port, or --other-address)
  --bad KIND        answer badly: malformed | wrong-nonce | missing-field | bad-address
"""

import argparse
import asyncio
import json
import socket
import sys


def addr_text(addr):
    host, port = addr[0], addr[1]
    if ":" in host:
        return "[%s]:%d" % (host, port)
    return "%s:%d" % (host, port)


def reply_for(nonce, seen, bad):
    if bad == "malformed":
        return b'{"type":"probe_reply","nonce":'
    if bad == "wrong-nonce":
        return json.dumps({"type": "probe_reply", "nonce": nonce + "1",
                           "your_addr": seen}).encode()
    if bad == "missing-field":
        return json.dumps({"type": "probe_reply", "nonce": nonce}).encode()
    if bad == "bad-address":
        return json.dumps({"type": "probe_reply", "nonce": nonce,
                           "your_addr": "not-an-address"}).encode()
    return json.dumps({"type": "probe_reply", "nonce": nonce, "your_addr": seen}).encode()


class Responder(asyncio.DatagramProtocol):
    def __init__(self, args, answer_sock):
        self.args = args
        self.answer_sock = answer_sock  # None: answer from the receiving socket
        self.transport = None
        self.count = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        try:
            request = json.loads(data)
            nonce = request["nonce"]
            if request.get("type") != "probe" or not isinstance(nonce, str):
                return
        except (ValueError, KeyError, TypeError):
            return
        self.count += 1
        answered = self.count > self.args.drop
        print(json.dumps({"request": self.count, "from": addr_text(addr), "answered": answered}),
              flush=True)
        if not answered:
            return
        payload = reply_for(nonce, addr_text(addr), self.args.bad)
        loop = asyncio.get_running_loop()
        loop.call_later(self.args.delay, self.send, payload, addr)

    def send(self, payload, addr):
        if self.answer_sock is not None:
            self.answer_sock.sendto(payload, addr)
        else:
            self.transport.sendto(payload, addr)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--drop", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--from-other", action="store_true")
    parser.add_argument("--other-address", default=None)
    parser.add_argument("--bad", choices=["malformed", "wrong-nonce", "missing-field",
                                          "bad-address"], default=None)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    main_sock = socket.socket(family, socket.SOCK_DGRAM)
    main_sock.bind((args.address, args.port))
    other_sock = None
    other_port = None
    if args.from_other:
        other_address = args.other_address or args.address
        other_family = socket.AF_INET6 if ":" in other_address else socket.AF_INET
        other_sock = socket.socket(other_family, socket.SOCK_DGRAM)
        other_sock.bind((other_address, 0))
        other_port = other_sock.getsockname()[1]

    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Responder(args, other_sock), sock=main_sock)
    bound = main_sock.getsockname()
    print(json.dumps({"address": bound[0], "port": bound[1], "other_port": other_port}),
          flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
