#!/usr/bin/env python3
"""WebSocket peer for our server: echo checks, a fragmented message, a ping,
an oversized message and the closing handshake. Prints one line per check.

usage: client.py URL
"""
import asyncio
import sys
import time

import websockets


async def main(url):
    async with websockets.connect(url, subprotocols=["sip"], ping_interval=None,
                                  max_size=2**20) as ws:
        print("proto", ws.subprotocol)
        await ws.send("hello")
        print("text", await ws.recv())
        await ws.send(b"\x00\x01\x02")
        print("binary", (await ws.recv()).hex())
        await ws.send(["frag-", "mented-", "message"])
        print("fragmented", await ws.recv())
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 5)
        print("pong ok")
        await ws.close(1000, "done")
        print("closed", ws.close_code)
        t0 = time.monotonic()
        await ws.wait_closed()
        # The server ends TCP after the closing handshake.
        print("tcp closed", "promptly" if time.monotonic() - t0 < 2 else "late")

    async with websockets.connect(url, subprotocols=["sip"], ping_interval=None,
                                  max_size=2**20) as ws:
        await ws.send("x" * 140000)
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            print("too big", e.rcvd.code if e.rcvd else None)
        except asyncio.TimeoutError:
            print("too big timeout")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
    sys.stdout.flush()
