#!/usr/bin/python3
"""Writes the seed corpus of the HTTP/2 server fuzz target.

Each seed is a script in the target's input format (see h2_server_fuzz.cpp):
four configuration bytes, then records of peer bytes, pauses, write stalls
and the peer's close. Frames are built here by hand, headers as HPACK
literals without Huffman coding, so that the fuzzer starts from readable
requests. Run from anywhere: python3 fuzz/h2_server/make_seeds.py
"""

import os
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A literal header field without indexing, new name."""
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def block(method="GET", path="/", extra=()):
    fields = [(":method", method), (":scheme", "https"), (":authority", "svc.test"), (":path", path)]
    return b"".join(literal(n, v) for n, v in fields + list(extra))


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def request(stream, method="GET", path="/", body=None, extra=(), trailers=None):
    end = END_STREAM if body is None and trailers is None else 0
    out = frame(HEADERS, END_HEADERS | end, stream, block(method, path, extra))
    if body is not None:
        out += frame(DATA, END_STREAM if trailers is None else 0, stream, body)
    if trailers is not None:
        out += frame(HEADERS, END_HEADERS | END_STREAM, stream, b"".join(literal(n, v) for n, v in trailers))
    return out


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


START = PREFACE + settings((0x3, 100), (0x4, 65535)) + settings(ack=True)


class Seed:
    def __init__(self, config=b"\x00\x00\x00\x00"):
        self.out = bytearray(config)

    def data(self, payload):
        for i in range(0, len(payload), 65535):
            piece = payload[i:i + 65535]
            self.out += b"\x00" + struct.pack("<H", len(piece)) + piece
        return self

    def pause(self, us):
        self.out += bytes([1, max(us // 10 - 1, 0)])
        return self

    def stall(self, on=True):
        self.out += bytes([2, 1 if on else 0])
        return self

    def end(self):
        self.out += b"\x03"
        return self


def seeds():
    yield "get_each_route", Seed().data(START + b"".join(
        request(2 * i + 1, path=p) for i, p in enumerate(["/", "/e", "/b4", "/t", "/x", "/r", "/i", "/n", "/f"]))).end()
    yield "post_echo_trailers", Seed().data(START + request(
        1, "POST", "/e", body=b"hello body" * 20, extra=[("content-length", "200")])).data(
        request(3, "POST", "/t", body=b"abc", trailers=[("x-client-sum", "294")])).end()
    yield "body_in_pieces", Seed(b"\x00\x07\x00\x00").data(START + frame(HEADERS, END_HEADERS, 1, block("PUT", "/e"))).data(
        frame(DATA, 0, 1, b"x" * 100)).pause(60).data(frame(DATA, PADDED, 1, b"\x05" + b"y" * 10 + b"\x00" * 5)).data(
        frame(DATA, END_STREAM, 1)).end()
    yield "tiny_window_overrun", Seed(b"\x03\x00\x00\x00").data(START + frame(HEADERS, END_HEADERS, 1, block("POST", "/e"))).data(
        frame(DATA, 0, 1, b"z" * 16)).data(frame(DATA, END_STREAM, 1, b"z" * 100)).end()
    yield "large_response_window_updates", Seed(b"\x08\x00\x00\x00").data(START + request(1, path="/b300")).data(
        window_update(0, 1 << 20) + window_update(1, 1 << 20)).pause(120).data(window_update(0, 1 << 20)).end()
    yield "stalled_writes", Seed(b"\x0c\x00\x00\x01").stall().data(START + request(1, path="/b64") + request(3, path="/f")).data(
        window_update(0, 1 << 20) + window_update(1, 1 << 20)).pause(220).stall(False).pause(220).end()
    yield "idle_ping_unanswered", Seed(b"\x10\x00\x00\x00").data(START + request(1)).pause(820).pause(820).end()
    yield "ping_from_peer", Seed(b"\x10\x00\x00\x00").data(START + frame(PING, 0, 0, b"12345678")).pause(220).data(
        frame(PING, ACK, 0, b"\x00" * 8) + request(1, path="/e")).pause(1220).end()
    yield "reset_waiting_stream", Seed().data(START + frame(HEADERS, END_HEADERS, 1, block("POST", "/w"))).pause(40).data(
        frame(RST_STREAM, 0, 1, struct.pack(">I", 8)) + request(3, path="/w") + frame(RST_STREAM, 0, 3, struct.pack(">I", 0))).end()
    yield "streams_beyond_limit", Seed(b"\x20\x00\x00\x00").data(START + b"".join(
        frame(HEADERS, END_HEADERS, 2 * i + 1, block("POST", "/w")) for i in range(5))).pause(40).data(
        b"".join(frame(RST_STREAM, 0, 2 * i + 1, struct.pack(">I", 8)) for i in range(5))).end()
    yield "header_list_too_large", Seed(b"\x40\x00\x00\x00").data(START + request(
        1, path="/", extra=[("x-big", "v" * 400)]) + request(3, path="/e")).end()
    yield "continuation", Seed().data(START + frame(HEADERS, 0, 1, block("GET", "/e")[:10]) +
                                     frame(CONTINUATION, 0, 1, block("GET", "/e")[10:20]) +
                                     frame(CONTINUATION, END_HEADERS, 1, block("GET", "/e")[20:]) +
                                     frame(DATA, END_STREAM, 1, b"q")).end()
    yield "priority_and_padding", Seed().data(START + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 16)) + frame(
        HEADERS, END_HEADERS | END_STREAM | PADDED | PRIO, 1, b"\x03" + struct.pack(">IB", 0, 200) + block() + b"\x00" * 3)).end()
    yield "shutdown_with_open_streams", Seed(b"\x10\x00\x00\x00").data(START + frame(HEADERS, END_HEADERS, 1, block("POST", "/e")) +
                                                                     request(3, path="/s")).pause(120).data(
        frame(DATA, END_STREAM, 1, b"late body") + request(5)).pause(1020).end()
    yield "close_from_handler", Seed().data(START + request(1, path="/c") + request(3, path="/b100")).end()
    yield "goaway_from_peer", Seed().data(START + request(1, path="/b8") + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)) +
                                          request(3)).end()
    yield "byte_by_byte_reads", Seed(b"\x00\x01\x00\x00").data(START + request(1, "POST", "/e", body=b"small")).end()
    yield "deadlines", Seed(b"\x00\x00\x05\x00").data(START + frame(HEADERS, END_HEADERS, 1, block("POST", "/e")) +
                                                     request(3, path="/b64")).pause(420).data(frame(DATA, END_STREAM, 1, b"late")).end()
    yield "settings_changes", Seed().data(START + settings((0x1, 0), (0x2, 0), (0x4, 1), (0x5, 16384), (0x6, 100)) +
                                          request(1, path="/b16") + settings((0x4, 1 << 20))).pause(40).data(window_update(0, 1 << 30)).end()
    yield "not_http2", Seed().data(b"GET / HTTP/1.1\r\nHost: svc.test\r\n\r\n").end()
    yield "peer_leaves_mid_frame", Seed().data(START + frame(HEADERS, END_HEADERS, 1, block())[:12])


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, seed in seeds():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(bytes(seed.out))


if __name__ == "__main__":
    main()
