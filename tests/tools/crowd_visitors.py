#!/usr/bin/python3
# Visitors of the gateway at 127.0.0.1:PORT carrying the gateway's SECRET, in a process of
# their own (so that their sockets are not the gateway's): each line of standard input is a
# round of them at once. "SLUG*N ..." sends N visitors to each SLUG, "SLUGx*N" one each to
# SLUG0 .. SLUG<N-1>. For each round it prints "ended" and then, for each kind of ending,
# "<slug> <how> <count>": the status of an answer, "reset", "closed" (no answer), "silent"
# (none within 20 s), "refused" or "error".
#
# usage: crowd_visitors.py PORT SECRET
import asyncio, resource, sys
try:
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
except (ValueError, OSError):  # no right to raise the hard limit: as far as it goes
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, secret = int(sys.argv[1]), sys.argv[2]
async def visit(slug):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 20)
    except Exception:
        return "refused"
    try:
        writer.write(("GET / HTTP/1.1\r\nHost: %s.example.net\r\nx-tarnwick-gateway: %s\r\n"
                      "Connection: close\r\n\r\n" % (slug, secret)).encode())
        data = await asyncio.wait_for(reader.read(), 20)
        return data[9:12].decode() if data.startswith(b"HTTP/1.1 ") else "closed"
    except ConnectionResetError:
        return "reset"
    except asyncio.TimeoutError:
        return "silent"
    except OSError:
        return "error"
    finally:
        writer.close()
async def main():
    loop = asyncio.get_running_loop()
    print("ready", flush=True)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        slugs = []
        for word in line.split():
            slug, count = word.split("*")
            if slug.endswith("x"):
                slugs += [(slug[:-1], "%s%d" % (slug[:-1], i)) for i in range(int(count))]
            else:
                slugs += [(slug, slug)] * int(count)
        ends = await asyncio.gather(*(visit(s) for _, s in slugs))
        counts = {}
        for (kind, _), end in zip(slugs, ends):
            counts[(kind, end)] = counts.get((kind, end), 0) + 1
        print("ended", flush=True)
        for (kind, end), n in sorted(counts.items()):
            print(kind, end, n, flush=True)
asyncio.run(main())
