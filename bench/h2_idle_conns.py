#!/usr/bin/python3
"""Opens N idle HTTP/2 connections to URL's host and port (TLS with ALPN h2
for https): preface, SETTINGS, the server's SETTINGS acknowledged. Prints
READY once all are open, then holds them until killed.

Usage: h2_idle_conns.py URL N
"""

import socket
import ssl
import sys
import time
import urllib.parse

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def read_frame(s):
    head = b""
    while len(head) < 9:
        chunk = s.recv(9 - len(head))
        if not chunk:
            raise EOFError("closed")
        head += chunk
    length = int.from_bytes(head[:3], "big")
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            raise EOFError("closed")
        body += chunk
    return head[3], head[4]


def main():
    url = urllib.parse.urlparse(sys.argv[1])
    n = int(sys.argv[2])
    ctx = None
    if url.scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
    conns = []
    for _ in range(n):
        s = socket.create_connection((url.hostname, url.port))
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname="localhost")
        s.sendall(PREFACE + SETTINGS)
        while True:
            ftype, flags = read_frame(s)
            if ftype == 4 and not flags & 1:
                s.sendall(SETTINGS_ACK)
                break
        conns.append(s)
    print("READY", flush=True)
    time.sleep(3600)


if __name__ == "__main__":
    main()
