#!/usr/bin/env python3
"""WebSocket peer for our client (subprotocol "sip" offered).

usage: server.py PORT   (listens on 127.0.0.1)

Text commands: "proto?" answers "proto=<subprotocol>"; "frag" answers one
message in three fragments; "bigfrag" answers a fragmented message larger
than 128 KiB; "ping" pings with payload "xyz" and answers "pong-ok" once
the pong is in; "close" closes with 4001 "bye". Anything else is echoed.
"""
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    try:
        async for msg in ws:
            if msg == "proto?":
                await ws.send("proto=%s" % ws.subprotocol)
            elif msg == "frag":
                await ws.send(["ab", "cd", "ef"])
            elif msg == "bigfrag":
                await ws.send([b"z" * 70000, b"z" * 70000])
            elif msg == "ping":
                waiter = await ws.ping(b"xyz")
                await asyncio.wait_for(waiter, 5)
                await ws.send("pong-ok")
            elif msg == "close":
                await ws.close(4001, "bye")
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main(port):
    async with websockets.serve(handler, "127.0.0.1", port, subprotocols=["sip"],
                                ping_interval=None, max_size=2**20):
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
