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
  no-read [N]   ask for /big on N streams (default 1) with huge windows, then
                stop reading the socket (prints READY on stderr and waits to
                be killed)
  flood N       send N body bytes on one stream ignoring flow control: the
                stream (or connection) must fail with FLOW_CONTROL_ERROR
  conform CASE  one row of the stream-state, frame-size and window rules
                (see CASES below); the server answers "/" with a 5-byte
                body without reading the request, fails "/fail" before
                reading, and holds "/wait" until the stream ends
  shutdown      one request answered, READY on stderr; then the test shuts the
                server down: a shutdown notice (GOAWAY 2^31-1 and a PING)
                must come first, a request sent after it is still served,
                the final GOAWAY names it, and a request sent after that
                final GOAWAY is not served
  last-data PATH GET PATH: the last DATA frame of the response carries
                END_STREAM, and no DATA frame is empty
"""

import socket
import sys
import time

from hpack import Decoder, Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame, ContinuationFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
CANCEL = 0x8
MAX_WINDOW = 2**31 - 1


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

    def answer(self, frame):
        """Sends an acknowledgement; the server may have closed already."""
        try:
            self.send(frame)
        except (BrokenPipeError, ConnectionResetError):
            pass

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
            self.answer(ack)
        if isinstance(frame, PingFrame) and "ACK" not in frame.flags and auto_ping:
            self.answer(PingFrame(0, opaque_data=frame.opaque_data, flags=["ACK"]))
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
    want = {SettingsFrame.MAX_CONCURRENT_STREAMS: n, SettingsFrame.MAX_FRAME_SIZE: 16384,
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


def mode_no_read(port, n):
    big = 2**31 - 1
    p = Peer(port, {SettingsFrame.INITIAL_WINDOW_SIZE: big})
    p.send(WindowUpdateFrame(0, window_increment=big - 65535))
    for i in range(max(n, 1)):
        p.request(1 + 2 * i, "GET", "/big", end_stream=True)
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


# ---------------------------------------------------------------------------
# Conformance rows. Each sends its frames and then reads until the frame the
# rule asks for; frames of other streams and unrelated frames are skipped.

def read_until(p, want, what):
    """Reads frames until want(frame) is True (returns it) or the connection
    ends; a GOAWAY or RST_STREAM that want() rejects fails the row."""
    while True:
        try:
            f = p.recv()
        except (EOFError, ConnectionResetError):
            fail("connection closed while waiting for " + what)
        except socket.timeout:
            fail("timed out waiting for " + what)
        if isinstance(f, HeadersFrame):
            p.decode(f)
        if want(f):
            return f
        if isinstance(f, GoAwayFrame):
            fail("GOAWAY(%d) while waiting for %s" % (f.error_code, what))
        if isinstance(f, RstStreamFrame):
            fail("RST_STREAM(%d) on stream %d while waiting for %s" % (f.error_code, f.stream_id, what))


def is_goaway(code):
    return lambda f: isinstance(f, GoAwayFrame) and f.error_code == code


def is_rst(stream_id, code):
    return lambda f: isinstance(f, RstStreamFrame) and f.stream_id == stream_id and f.error_code == code


def either(*preds):
    return lambda f: any(pr(f) for pr in preds)


def ends_stream(stream_id):
    return lambda f: (isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == stream_id
                      and "END_STREAM" in f.flags)


def still_alive(p, stream_id):
    """The connection is still usable: a PING is answered with no error
    frame before it, and a new request on stream_id is answered."""
    p.send(PingFrame(0, opaque_data=b"alive!!!"))
    read_until(p, lambda f: isinstance(f, PingFrame) and "ACK" in f.flags, "PING ACK")
    p.request(stream_id, "GET", "/", end_stream=True)
    read_until(p, ends_stream(stream_id), "an answer on stream %d" % stream_id)


def answered_early(p):
    """Stream 1: a request whose body never ends, answered in full."""
    p.request(1, "POST", "/", end_stream=False)
    read_until(p, ends_stream(1), "the response to stream 1")


def trailers(p, stream_id):
    block = p.enc.encode([("x-trailer", "yes")])
    p.send(HeadersFrame(stream_id, data=block, flags=["END_HEADERS", "END_STREAM"]))


def case_head(p):
    p.request(1, "HEAD", "/", end_stream=True)
    while True:
        f = read_until(p, lambda f: isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == 1, "the HEAD response")
        if isinstance(f, DataFrame) and len(f.data) > 0:
            fail("HEAD response with %d body bytes" % len(f.data))
        if "END_STREAM" in f.flags:
            return "HEAD answered without a body"


def case_headers_20k(p):
    p.wait_settings()
    block = p.enc.encode([(":method", "GET"), (":scheme", "http"), (":authority", "test"), (":path", "/"),
                          ("x-big", "v" * 20000)], huffman=False)
    p.send(HeadersFrame(1, data=block, flags=["END_HEADERS", "END_STREAM"]))
    f = read_until(p, lambda f: is_goaway(FRAME_SIZE_ERROR)(f) or ends_stream(1)(f), "an answer")
    if not isinstance(f, GoAwayFrame):
        fail("a %d-byte HEADERS frame was served" % len(block))
    return "a 20 KB HEADERS frame is FRAME_SIZE_ERROR"


def case_headers_over_frame_size(p):
    p.wait_settings()
    limit = p.server_settings.get(SettingsFrame.MAX_FRAME_SIZE, 16384)
    block = p.enc.encode([(":method", "GET"), (":scheme", "http"), (":authority", "test"), (":path", "/"),
                          ("x-big", "v" * (limit + 4000))], huffman=False)
    p.send(HeadersFrame(1, data=block, flags=["END_HEADERS", "END_STREAM"]))
    read_until(p, is_goaway(FRAME_SIZE_ERROR), "GOAWAY(FRAME_SIZE_ERROR)")
    return "%d-byte HEADERS over a %d-byte limit is FRAME_SIZE_ERROR" % (len(block), limit)


def case_data_over_frame_size(p):
    p.wait_settings()
    limit = p.server_settings.get(SettingsFrame.MAX_FRAME_SIZE, 16384)
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(DataFrame(1, data=b"x" * (limit + 1)))
    read_until(p, is_goaway(FRAME_SIZE_ERROR), "GOAWAY(FRAME_SIZE_ERROR)")
    return "DATA over the limit is FRAME_SIZE_ERROR"


def case_data_after_rst(p):
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(RstStreamFrame(1, error_code=CANCEL))
    p.send(DataFrame(1, data=b"late"))
    read_until(p, either(is_rst(1, STREAM_CLOSED), is_goaway(STREAM_CLOSED)), "STREAM_CLOSED")
    return "DATA after RST_STREAM is STREAM_CLOSED"


def case_headers_after_rst(p):
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(RstStreamFrame(1, error_code=CANCEL))
    trailers(p, 1)
    read_until(p, either(is_rst(1, STREAM_CLOSED), is_goaway(STREAM_CLOSED)), "STREAM_CLOSED")
    return "HEADERS after RST_STREAM is STREAM_CLOSED"


def case_window_update_after_rst(p):
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(RstStreamFrame(1, error_code=CANCEL))
    p.send(WindowUpdateFrame(1, window_increment=1))
    read_until(p, either(is_rst(1, STREAM_CLOSED), is_goaway(STREAM_CLOSED)), "STREAM_CLOSED")
    return "WINDOW_UPDATE after RST_STREAM is STREAM_CLOSED"


def case_data_on_closed(p):
    p.request(1, "GET", "/", end_stream=True)
    read_until(p, ends_stream(1), "the response to stream 1")
    p.send(DataFrame(1, data=b"late"))
    read_until(p, either(is_goaway(STREAM_CLOSED), is_rst(1, STREAM_CLOSED)), "STREAM_CLOSED")
    return "DATA on a closed stream is STREAM_CLOSED"


def case_headers_on_closed(p):
    p.request(1, "GET", "/", end_stream=True)
    read_until(p, ends_stream(1), "the response to stream 1")
    trailers(p, 1)
    read_until(p, either(is_goaway(STREAM_CLOSED), is_rst(1, STREAM_CLOSED)), "STREAM_CLOSED")
    return "HEADERS on a closed stream is STREAM_CLOSED"


def case_rst_on_closed(p):
    p.request(1, "GET", "/", end_stream=True)
    read_until(p, ends_stream(1), "the response to stream 1")
    # Allowed for a short while after the end (the peer may not have seen
    # it yet) and ignored. The server's next stream must not take it as its
    # own: that one, ended normally, still answers a late DATA frame with
    # STREAM_CLOSED (a stream the peer reset would ignore it).
    p.send(RstStreamFrame(1, error_code=CANCEL))
    still_alive(p, 3)
    p.send(DataFrame(3, data=b"late"))
    read_until(p, either(is_goaway(STREAM_CLOSED), is_rst(3, STREAM_CLOSED)), "STREAM_CLOSED")
    return "RST_STREAM on a stream that just ended is ignored"


def case_lower_stream_id(p):
    p.request(5, "GET", "/", end_stream=True)
    p.request(3, "GET", "/", end_stream=True)
    read_until(p, is_goaway(PROTOCOL_ERROR), "GOAWAY(PROTOCOL_ERROR)")
    return "a lower stream ID is PROTOCOL_ERROR"


def case_window_overflow_after_answer(p):
    answered_early(p)
    p.send(WindowUpdateFrame(1, window_increment=MAX_WINDOW))
    p.send(WindowUpdateFrame(1, window_increment=MAX_WINDOW))
    read_until(p, is_rst(1, FLOW_CONTROL_ERROR), "RST_STREAM(FLOW_CONTROL_ERROR)")
    return "stream window overflow is FLOW_CONTROL_ERROR after an early answer"


def case_trailers_after_answer(p):
    answered_early(p)
    trailers(p, 1)
    still_alive(p, 3)
    return "trailers after an early answer end the stream quietly"


def case_data_after_answer(p):
    answered_early(p)
    p.send(DataFrame(1, data=b"more"))
    read_until(p, is_rst(1, NO_ERROR), "RST_STREAM(NO_ERROR)")
    still_alive(p, 3)
    return "body after an early answer is stopped with NO_ERROR"


def case_data_after_local_reset(p):
    p.request(1, "POST", "/fail", end_stream=False)
    read_until(p, is_rst(1, 0x2), "RST_STREAM(INTERNAL_ERROR)")
    p.send(DataFrame(1, data=b"in flight"))
    trailers(p, 1)
    still_alive(p, 3)
    return "frames after our RST_STREAM are ignored"


def case_data_half_closed_remote(p):
    p.request(1, "GET", "/wait", end_stream=True)
    p.send(DataFrame(1, data=b"late"))
    read_until(p, either(is_goaway(STREAM_CLOSED), is_rst(1, STREAM_CLOSED)), "STREAM_CLOSED")
    return "DATA on a half-closed (remote) stream is STREAM_CLOSED"


def case_data_on_idle(p):
    p.send(DataFrame(1, data=b"x"))
    read_until(p, is_goaway(PROTOCOL_ERROR), "GOAWAY(PROTOCOL_ERROR)")
    return "DATA on an idle stream is PROTOCOL_ERROR"


def case_even_stream_id(p):
    p.request(2, "GET", "/", end_stream=True)
    read_until(p, is_goaway(PROTOCOL_ERROR), "GOAWAY(PROTOCOL_ERROR)")
    return "an even stream ID is PROTOCOL_ERROR"


def case_connection_window_overflow(p):
    p.send(WindowUpdateFrame(0, window_increment=MAX_WINDOW))
    p.send(WindowUpdateFrame(0, window_increment=MAX_WINDOW))
    read_until(p, is_goaway(FLOW_CONTROL_ERROR), "GOAWAY(FLOW_CONTROL_ERROR)")
    return "connection window overflow is FLOW_CONTROL_ERROR"


def case_stream_window_overflow(p):
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(WindowUpdateFrame(1, window_increment=MAX_WINDOW))
    p.send(WindowUpdateFrame(1, window_increment=MAX_WINDOW))
    read_until(p, is_rst(1, FLOW_CONTROL_ERROR), "RST_STREAM(FLOW_CONTROL_ERROR)")
    return "stream window overflow is FLOW_CONTROL_ERROR"


def case_zero_window_increment(p):
    p.request(1, "POST", "/wait", end_stream=False)
    p.send(WindowUpdateFrame(1, window_increment=0))
    read_until(p, either(is_rst(1, PROTOCOL_ERROR), is_goaway(PROTOCOL_ERROR)), "PROTOCOL_ERROR")
    return "a zero window increment is PROTOCOL_ERROR"


CASES = {
    "head": case_head,
    "headers-20k": case_headers_20k,
    "headers-over-frame-size": case_headers_over_frame_size,
    "data-over-frame-size": case_data_over_frame_size,
    "data-after-rst": case_data_after_rst,
    "headers-after-rst": case_headers_after_rst,
    "window-update-after-rst": case_window_update_after_rst,
    "data-on-closed": case_data_on_closed,
    "headers-on-closed": case_headers_on_closed,
    "rst-on-closed": case_rst_on_closed,
    "lower-stream-id": case_lower_stream_id,
    "window-overflow-after-answer": case_window_overflow_after_answer,
    "trailers-after-answer": case_trailers_after_answer,
    "data-after-answer": case_data_after_answer,
    "data-after-local-reset": case_data_after_local_reset,
    "data-half-closed-remote": case_data_half_closed_remote,
    "data-on-idle": case_data_on_idle,
    "even-stream-id": case_even_stream_id,
    "connection-window-overflow": case_connection_window_overflow,
    "stream-window-overflow": case_stream_window_overflow,
    "zero-window-increment": case_zero_window_increment,
}


def mode_conform(port, case):
    p = Peer(port)
    p.sock.settimeout(10)
    print("OK " + CASES[case](p), flush=True)


def mode_shutdown(port):
    p = Peer(port)
    p.sock.settimeout(20)
    p.request(1, "GET", "/", end_stream=True)
    read_until(p, ends_stream(1), "the response to stream 1")
    print("READY", file=sys.stderr, flush=True)
    notice = read_until(p, lambda f: isinstance(f, GoAwayFrame), "the shutdown notice")
    if notice.last_stream_id != MAX_WINDOW or notice.error_code != NO_ERROR:
        fail("first GOAWAY names stream %d with %d" % (notice.last_stream_id, notice.error_code))
    # Sent after the notice, before the PING is answered: still served.
    p.request(3, "GET", "/", end_stream=True)
    final = None
    served = False
    while final is None or not served:
        f = read_until(p, lambda f: isinstance(f, GoAwayFrame) or ends_stream(3)(f), "the final GOAWAY")
        if isinstance(f, GoAwayFrame):
            if f.error_code != NO_ERROR or f.last_stream_id != 3:
                fail("final GOAWAY names stream %d with %d" % (f.last_stream_id, f.error_code))
            final = f
            p.request(5, "GET", "/", end_stream=True)
        else:
            served = True
    try:
        while True:
            f = p.recv()
            if isinstance(f, HeadersFrame) and f.stream_id == 5:
                fail("stream 5 served after the final GOAWAY")
    except (EOFError, ConnectionResetError):
        pass
    except socket.timeout:
        fail("connection still open")
    print("OK notice, request in flight served, final GOAWAY", flush=True)


def mode_last_data(port, path):
    p = Peer(port)
    p.request(1, "GET", path, end_stream=True)
    frames = []
    while True:
        f = read_until(p, lambda f: isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == 1, "the response")
        frames.append(f)
        if "END_STREAM" in f.flags:
            break
    data = [f for f in frames if isinstance(f, DataFrame)]
    if not data:
        fail("no DATA frame")
    for f in data:
        if len(f.data) == 0:
            fail("an empty DATA frame (%d DATA frames)" % len(data))
    if "END_STREAM" not in data[-1].flags:
        fail("the last DATA frame does not end the stream")
    print("OK %d DATA frames, the last one ends the stream" % len(data), flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "conform":
        mode_conform(port, sys.argv[3])
        return
    if mode == "last-data":
        mode_last_data(port, sys.argv[3])
        return
    arg = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    {
        "refuse": lambda: mode_refuse(port, arg),
        "ping-answer": lambda: mode_ping_answer(port),
        "ping-ignore": lambda: mode_ping_ignore(port),
        "no-read": lambda: mode_no_read(port, arg),
        "flood": lambda: mode_flood(port, arg),
        "shutdown": lambda: mode_shutdown(port),
    }[mode]()


if __name__ == "__main__":
    main()
