#!/usr/bin/env python3
"""SIP over TLS client (the packaged SIPp is built without TLS): sends the
requests of uac.xml on one TLS connection, verifying the server against
CAFILE for the address 127.0.0.1, and checks the status of each answer.
Also sends a CRLF CRLF keep-alive ping and expects the CRLF pong. Prints one
line per answer; exits 0 when all match.

usage: tls_client.py PORT CAFILE CALLS
"""
import socket
import ssl
import sys


def request(method, cseq, call, host, lport):
    body = f"hello from python {call}" if method == "MESSAGE" else ""
    lines = [
        f"{method} sip:stack@{host} SIP/2.0",
        f"Via: SIP/2.0/TLS 127.0.0.1:{lport};branch=z9hG4bK-tls-{call}-{cseq}",
        f"From: <sip:py@127.0.0.1>;tag=py{call}",
        f"To: <sip:stack@{host}>",
        f"Call-ID: tls-{call}@127.0.0.1",
        f"CSeq: {cseq} {method}",
        "Max-Forwards: 70",
    ]
    if body:
        lines.append("Content-Type: text/plain")
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def read_message(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(4096)
        if not data:
            raise EOFError("connection closed")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() in (b"content-length", b"l"):
            length = int(value.strip())
    while len(rest) < length:
        rest += conn.recv(4096)
    return head.decode(), rest[length:]


def main(port, cafile, calls):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = True
    host = f"127.0.0.1:{port}"
    expected = [("MESSAGE", 200), ("OPTIONS", 501), ("CANCEL", 481)]
    ok = True
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
            lport = conn.getsockname()[1]
            buf = b""
            for call in range(1, calls + 1):
                for cseq, (method, status) in enumerate(expected, start=1):
                    conn.sendall(request(method, cseq, call, host, lport))
                    head, buf = read_message(conn, buf)
                    first = head.split("\r\n", 1)[0]
                    print(method, first)
                    if first.split(" ")[1] != str(status) or f"CSeq: {cseq} {method}" not in head:
                        ok = False
            conn.sendall(b"\r\n\r\n")
            pong = buf
            while len(pong) < 2:
                pong += conn.recv(16)
            print("pong", repr(pong))
            if pong != b"\r\n":
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
