#!/usr/bin/python3
"""Forged WireGuard traffic at one listen port, as a stranger on the network can send it.

Only for namespace tests and benchmarks: the target must be an address of a test namespace.

  wg_forge.py --to ADDR:PORT --receiver-pub B64
              [--kinds response,initiation,junk,data,stun,stun_response]
              [--index N] [--count N | --seconds S] [--rate PPS]
              [--spoof-from CIDR]   (random sources from CIDR, raw socket, IPv4 only)

Handshake messages carry a valid MAC1 for the receiver's public key (which every mesh member
knows) and random bytes elsewhere; under load each of them earns a cookie reply. Responses and
data carry --index as receiver index when given, a random one otherwise. STUN binding requests
(a random USERNAME "fragment:fragment") and responses (a random transaction id) are well formed
with a MESSAGE-INTEGRITY of random bytes: they name no ICE agent of the receiver.
"""
import argparse
import base64
import hashlib
import ipaddress
import os
import random
import socket
import struct
import sys
import time

POOL = 4096


def mac1_key(receiver_pub: bytes) -> bytes:
    return hashlib.blake2s(b"mac1----" + receiver_pub).digest()


def with_mac1(msg: bytearray, mac_at: int, key: bytes) -> bytes:
    msg[mac_at:mac_at + 16] = hashlib.blake2s(bytes(msg[:mac_at]), key=key, digest_size=16).digest()
    msg[mac_at + 16:mac_at + 32] = bytes(16)  # no cookie: MAC2 empty
    return bytes(msg)


def forge(kind: str, key: bytes, index) -> bytes:
    if kind == "initiation":
        msg = bytearray(b"\x01\x00\x00\x00" + os.urandom(144))
        return with_mac1(msg, 116, key)
    if kind == "response":
        msg = bytearray(b"\x02\x00\x00\x00" + os.urandom(88))
        if index is not None:
            msg[8:12] = struct.pack("<I", index)
        return with_mac1(msg, 60, key)
    if kind == "data":
        msg = bytearray(b"\x04\x00\x00\x00" + os.urandom(12 + random.randint(16, 200)))
        if index is not None:
            msg[4:8] = struct.pack("<I", index)
        return bytes(msg)
    if kind == "stun":
        return stun(0x0001, os.urandom(8).hex() + ":" + os.urandom(8).hex())
    if kind == "stun_response":
        return stun(0x0101, None)
    return os.urandom(random.randint(1, 300))


def stun(message_type: int, username) -> bytes:
    attrs = b""
    if username is not None:
        value = username.encode()
        attrs += struct.pack("!HH", 0x0006, len(value)) + value + bytes(-len(value) % 4)
    attrs += struct.pack("!HH", 0x0008, 20) + os.urandom(20)  # MESSAGE-INTEGRITY
    return struct.pack("!HHI", message_type, len(attrs), 0x2112A442) + os.urandom(12) + attrs


def ipv4_udp(src: str, dst: str, sport: int, dport: int, payload: bytes) -> bytes:
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP,
                         0, socket.inet_aton(src), socket.inet_aton(dst))
    return header + udp


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--receiver-pub", required=True)
    ap.add_argument("--kinds", default="response")
    ap.add_argument("--index", type=int)
    ap.add_argument("--count", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--rate", type=float, default=0, help="datagrams a second, 0: as fast as can be")
    ap.add_argument("--spoof-from")
    args = ap.parse_args()

    host, port = args.to.rsplit(":", 1)
    port = int(port)
    key = mac1_key(base64.b64decode(args.receiver_pub))
    kinds = args.kinds.split(",")
    payloads = [forge(kinds[i % len(kinds)], key, args.index) for i in range(POOL)]

    if args.spoof_from:
        net = ipaddress.ip_network(args.spoof_from)
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        span = net.num_addresses - 2
        packets = [ipv4_udp(str(net[1 + random.randrange(span)]), host,
                            random.randint(1024, 65535), port, p) for p in payloads]
        target = (host, 0)
    else:
        sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        packets = payloads
        target = (host.strip("[]"), port)

    deadline = time.monotonic() + args.seconds if args.seconds else None
    interval = 1.0 / args.rate if args.rate > 0 else 0.0
    sent = 0
    next_at = time.monotonic()
    while (args.count is None or sent < args.count) and (deadline is None or time.monotonic() < deadline):
        try:
            sock.sendto(packets[sent % POOL], target)
        except OSError:
            pass  # a full buffer drops the datagram, as the network would
        sent += 1
        if interval:
            next_at += interval
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
    print(f"sent {sent}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
