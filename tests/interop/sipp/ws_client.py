#!/usr/bin/env python3
"""SIP over WebSocket client (SIPp has no WebSocket transport): sends the
requests of uac.xml as binary messages with the "sip" subprotocol and checks
the status of each answer. Prints one line per answer; exits 0 when all match.

usage: ws_client.py URL CALLS
"""
import asyncio
import sys

import websockets


def request(method, cseq, call, url_host):
    body = f"hello from python {call}" if method == "MESSAGE" else ""
    lines = [
        f"{method} sip:stack@{url_host} SIP/2.0",
        f"Via: SIP/2.0/WS client.invalid;branch=z9hG4bK-py-{call}-{cseq}",
        f"From: <sip:py@client.invalid>;tag=py{call}",
        f"To: <sip:stack@{url_host}>",
        f"Call-ID: py-{call}@client.invalid",
        f"CSeq: {cseq} {method}",
        "Max-Forwards: 70",
    ]
    if body:
        lines.append("Content-Type: text/plain")
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


async def main(url, calls):
    host = url.split("//", 1)[1].rstrip("/")
    expected = [("MESSAGE", 200), ("OPTIONS", 501), ("CANCEL", 481)]
    ok = True
    async with websockets.connect(url, subprotocols=["sip"], ping_interval=None) as ws:
        if ws.subprotocol != "sip":
            print("subprotocol", ws.subprotocol)
            return 1
        for call in range(1, calls + 1):
            for cseq, (method, status) in enumerate(expected, start=1):
                await ws.send(request(method, cseq, call, host))
                answer = await asyncio.wait_for(ws.recv(), 5)
                if isinstance(answer, bytes):
                    answer = answer.decode()
                first = answer.split("\r\n", 1)[0]
                print(method, first)
                if first.split(" ")[1] != str(status) or f"CSeq: {cseq} {method}" not in answer:
                    ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))
