"""One ICE agent of Debian's python3-aioice on loopback, driven by a test over stdin/stdout.

Prints its credentials and candidates as one JSON line, reads the other agent's the same way,
connects, then sends one datagram over the nominated pair and prints what it did. Runs until
its standard input closes.
"""
import argparse
import asyncio
import json
import sys

import aioice
import aioice.ice


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--controlling", type=int, required=True)
    args = parser.parse_args()
    # aioice leaves 127.0.0.1 out of its host addresses; this test runs on loopback only.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    conn = aioice.Connection(ice_controlling=bool(args.controlling), use_ipv6=False)
    await conn.gather_candidates()
    print(json.dumps({"ufrag": conn.local_username, "pwd": conn.local_password,
                      "candidates": ["candidate:" + c.to_sdp() for c in conn.local_candidates]}),
          flush=True)
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    remote = json.loads(line)
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    for sdp in remote["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(sdp.split(":", 1)[1]))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception as exc:  # noqa: BLE001 - reported to the test as text
        print(json.dumps({"connected": False, "error": str(exc)}), flush=True)
        return
    await conn.send(b"hello from aioice")
    print(json.dumps({"connected": True}), flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    await conn.close()


if __name__ == "__main__":
    asyncio.run(main())
