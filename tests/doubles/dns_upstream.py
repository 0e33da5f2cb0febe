#!/usr/bin/python3
"""An upstream DNS server for the mesh resolver's forwarding tests.

    dns_upstream.py HOST [PORT]

Listens on UDP HOST:PORT (53 by default). What it does with a query depends on the first
label of the query name:
  good       answers with one A record, 192.0.2.7, TTL 60, from HOST:PORT
  wrongid    answers the same, but with the id changed
  wrongport  answers the same, but from another port
  silent     never answers
Prints "listening" once bound, and one line per query it saw ("<label> <id>").
"""
import socket
import struct
import sys


def question_end(data: bytes) -> int:
    at = 12
    while data[at] != 0:
        at += 1 + data[at]
    return at + 1 + 4


def first_label(data: bytes) -> str:
    return data[13:13 + data[12]].decode("ascii", "replace").lower()


def answer(query: bytes, query_id: int) -> bytes:
    end = question_end(query)
    header = struct.pack("!HHHHHH", query_id, 0x8180, 1, 1, 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("192.0.2.7")
    return header + query[12:end] + record


def main() -> None:
    host = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 53
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((host, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((host, 0))
    print("listening", flush=True)
    while True:
        query, client = server.recvfrom(4096)
        if len(query) < 13:
            continue
        (query_id,) = struct.unpack("!H", query[:2])
        label = first_label(query)
        print(label, query_id, flush=True)
        if label == "good":
            server.sendto(answer(query, query_id), client)
        elif label == "wrongid":
            server.sendto(answer(query, query_id ^ 0x5555), client)
        elif label == "wrongport":
            other.sendto(answer(query, query_id), client)


if __name__ == "__main__":
    main()
