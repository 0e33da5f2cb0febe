#!/usr/bin/python3
"""Holds many connections open to one listener, the way an attacker out to exhaust its
descriptors does, for the gateway's bounds test and benchmark. Loopback only.

    conn_flood.py PORT COUNT MODE SOURCE...

Opens COUNT connections to 127.0.0.1:PORT, spread over the SOURCE addresses (each a loopback
address to bind), and keeps them: MODE "slow" sends one byte of a never-ending request head
on each every 2 s, MODE "idle" sends nothing, MODE "upload:SECRET" sends the whole head of a
1 GB upload that carries the gateway's SECRET and then one byte of its body every 20 s. A
connection the listener closes (or refuses) is opened again at the next round. Prints
"opened N" once every one has been opened (N of them still open), then each round
"round R open N reopened M". Runs until killed.
"""
import errno
import resource
import socket
import sys
import time

HEAD = b"GET / HTTP/1.1\r\nHost: app.example.net\r\nX-Slow: "
UPLOAD = ("POST /upload HTTP/1.1\r\nHost: app.example.net\r\nx-tarnwick-gateway: {}\r\n"
          "Content-Length: 1000000000\r\n\r\n")
# Rounds (of 2 s) between two body bytes of an upload.
UPLOAD_ROUNDS = 10


def raise_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port: int, source: str, first: bytes):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((source, 0))
        sock.settimeout(2)
        sock.connect(("127.0.0.1", port))
        if first:
            sock.sendall(first)
        sock.setblocking(False)
        return [sock, 0]
    except OSError:
        sock.close()
        return None


def alive(sock: socket.socket) -> bool:
    try:
        data = sock.recv(4096, socket.MSG_PEEK)
        return len(data) > 0
    except BlockingIOError:
        return True
    except OSError:
        return False


def main() -> None:
    port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sources = sys.argv[4:]
    first = b""
    if mode.startswith("upload:"):
        first = UPLOAD.format(mode[len("upload:"):]).encode() + b"a"
        mode = "upload"
    raise_limit()
    held = [None] * count
    announced = False
    round_no = 0
    while True:
        reopened = 0
        for i in range(count):
            entry = held[i]
            if entry is not None:
                sock, sent = entry
                ok = alive(sock)
                byte = b""
                if mode == "slow":
                    byte = HEAD[sent:sent + 1] if sent < len(HEAD) else b"a"
                elif mode == "upload" and (sent + 1) % UPLOAD_ROUNDS == 0:
                    byte = b"a"
                if mode == "upload":
                    entry[1] = sent + 1
                if ok and byte:
                    try:
                        sock.send(byte)
                        entry[1] = sent + 1
                    except OSError as error:
                        ok = error.errno in (errno.EAGAIN, errno.EWOULDBLOCK)
                if ok:
                    continue
                sock.close()
                held[i] = None
            held[i] = connect(port, sources[i % len(sources)], first)
            if held[i] is not None and announced:
                reopened += 1
        open_now = sum(1 for e in held if e is not None)
        if not announced:
            print("opened", open_now, flush=True)
            announced = True
        round_no += 1
        print("round", round_no, "open", open_now, "reopened", reopened, flush=True)
        time.sleep(2)


if __name__ == "__main__":
    main()
