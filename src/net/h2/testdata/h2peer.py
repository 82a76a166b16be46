#!/usr/bin/python3
"""A raw HTTP/2 client for session tests, able to misbehave on purpose.

Usage: h2peer.py MODE PORT [ARG]

Modes (exit status 0 and a last line "OK ..." on success):
  refuse N      check the server's SETTINGS (N streams, 1 MiB frames, 256 KiB
                window), open N streams, then one more: it must be refused
                with RST_STREAM(REFUSED_STREAM) while the first stream works
  ping-answer   wait for the server's PING, answer it, then make a request
  ping-ignore   wait for the server's PING, never answer: the server must
                close the connection
  no-read       ask for /big with huge windows, then stop reading the socket
                (prints READY on stderr and waits to be killed)
  flood N       send N body bytes on one stream ignoring flow control: the
                stream (or connection) must fail with FLOW_CONTROL_ERROR
"""

import socket
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame, ContinuationFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
REFUSED_STREAM = 0x7
FLOW_CONTROL_ERROR = 0x3


class Peer:
    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.enc = Encoder()
        self.dec = Decoder()
        self.dec.max_allowed_table_size = 65536
        self.server_settings = {}
        self.buf = b""
        sf = SettingsFrame(0)
        for k, v in (settings or {}).items():
            sf.settings[k] = v
        self.sock.sendall(PREFACE + sf.serialize())

    def send(self, frame):
        self.sock.sendall(frame.serialize())

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, auto_ping=True):
        """Returns the next frame; answers SETTINGS (and PING when asked)."""
        frame, length = Frame.parse_frame_header(memoryview(self._read(9)))
        frame.parse_body(memoryview(self._read(length)))
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.server_settings.update(frame.settings)
            ack = SettingsFrame(0)
            ack.flags.add("ACK")
            self.send(ack)
        if isinstance(frame, PingFrame) and "ACK" not in frame.flags and auto_ping:
            self.send(PingFrame(0, opaque_data=frame.opaque_data, flags=["ACK"]))
        return frame

    def request(self, stream_id, method, path, end_stream, extra=()):
        block = self.enc.encode([(":method", method), (":scheme", "http"), (":authority", "test"),
                                 (":path", path)] + list(extra))
        flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
        self.send(HeadersFrame(stream_id, data=block, flags=flags))

    def decode(self, frame):
        return self.dec.decode(frame.data)

    def wait_settings(self):
        while True:
            f = self.recv()
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                return f


def fail(msg):
    print("FAIL " + msg, flush=True)
    sys.exit(1)


def status_of(peer, frame):
    for k, v in peer.decode(frame):
        if k == ":status":
            return v
    return None


def mode_refuse(port, n):
    p = Peer(port)
    p.wait_settings()
    want = {SettingsFrame.MAX_CONCURRENT_STREAMS: n, SettingsFrame.MAX_FRAME_SIZE: 1 << 20,
            SettingsFrame.INITIAL_WINDOW_SIZE: 256 * 1024}
    for key, value in want.items():
        if p.server_settings.get(key) != value:
            fail("server advertised setting %d = %r, want %d" % (key, p.server_settings.get(key), value))
    for i in range(n + 1):
        p.request(1 + 2 * i, "POST", "/block", end_stream=False)
    extra = 1 + 2 * n
    while True:
        f = p.recv()
        if isinstance(f, GoAwayFrame):
            fail("connection error %d" % f.error_code)
        if isinstance(f, RstStreamFrame):
            if f.stream_id != extra:
                fail("stream %d reset" % f.stream_id)
            if f.error_code != REFUSED_STREAM:
                fail("stream reset with %d, want REFUSED_STREAM" % f.error_code)
            break
    # The first stream is unaffected: finish its body and expect an answer.
    p.send(DataFrame(1, data=b"", flags=["END_STREAM"]))
    expect_ok(p, 1)
    print("OK refused stream %d" % extra, flush=True)


def expect_ok(p, stream_id):
    """Reads until stream_id is answered; fails unless with status 200 and
    without a connection error first."""
    while True:
        f = p.recv()
        if isinstance(f, GoAwayFrame):
            fail("connection error %d" % f.error_code)
        if isinstance(f, HeadersFrame) and f.stream_id == stream_id:
            st = status_of(p, f)
            if st != "200":
                fail("stream %d status %r" % (stream_id, st))
            return
        if isinstance(f, HeadersFrame):
            p.decode(f)


def wait_ping(p):
    while True:
        f = p.recv(auto_ping=False)
        if isinstance(f, PingFrame) and "ACK" not in f.flags:
            return f


def mode_ping_answer(port):
    p = Peer(port)
    ping = wait_ping(p)
    p.send(PingFrame(0, opaque_data=ping.opaque_data, flags=["ACK"]))
    p.request(1, "GET", "/hello", end_stream=True)
    expect_ok(p, 1)
    print("OK answered ping, request served", flush=True)


def mode_ping_ignore(port):
    p = Peer(port)
    wait_ping(p)
    try:
        while True:
            p.recv(auto_ping=False)
    except (EOFError, ConnectionResetError):
        print("OK connection closed after unanswered ping", flush=True)
        return
    except socket.timeout:
        fail("connection still open")


def mode_no_read(port):
    big = 2**31 - 1
    p = Peer(port, {SettingsFrame.INITIAL_WINDOW_SIZE: big})
    p.send(WindowUpdateFrame(0, window_increment=big - 65535))
    p.request(1, "GET", "/big", end_stream=True)
    print("READY", file=sys.stderr, flush=True)
    time.sleep(120)


def mode_flood(port, n):
    p = Peer(port)
    p.wait_settings()
    p.request(1, "POST", "/noread", end_stream=False)
    chunk = b"x" * 16384
    sent = 0
    try:
        while sent < n:
            p.send(DataFrame(1, data=chunk))
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    while True:
        try:
            f = p.recv()
        except (EOFError, ConnectionResetError):
            fail("connection closed without an error frame")
        if isinstance(f, RstStreamFrame) and f.stream_id == 1:
            if f.error_code != FLOW_CONTROL_ERROR:
                fail("reset with %d" % f.error_code)
            print("OK stream reset with FLOW_CONTROL_ERROR after %d bytes" % sent, flush=True)
            return
        if isinstance(f, GoAwayFrame):
            if f.error_code != FLOW_CONTROL_ERROR:
                fail("goaway with %d" % f.error_code)
            print("OK connection closed with FLOW_CONTROL_ERROR after %d bytes" % sent, flush=True)
            return


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    arg = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    {
        "refuse": lambda: mode_refuse(port, arg),
        "ping-answer": lambda: mode_ping_answer(port),
        "ping-ignore": lambda: mode_ping_ignore(port),
        "no-read": lambda: mode_no_read(port),
        "flood": lambda: mode_flood(port, arg),
    }[mode]()


if __name__ == "__main__":
    main()
