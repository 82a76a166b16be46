#pragma once

// Types both HTTP/2 roles share: the connection settings, the request line,
// deadlines and the session statistics.
//
//   h2::Settings s;                    // protocol defaults and the engine's bounds
//   s.MaxConcurrentStreams = 100;
//   h2::ServerConn server(std::move(transport), s);
//
// Thread safety: plain values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/h2/headers.hpp"

namespace tovik::net::h2 {

using Clock = std::chrono::steady_clock;
// A point in time after which a blocked Read or Write fails with
// ErrTimeout(). Deadline{} (and Deadline::max()) mean no deadline.
using Deadline = Clock::time_point;

// The settings of one connection, for either role. Fields a role does not
// use are ignored (a client advertises no stream limit).
struct Settings {
  // Largest frame accepted (SETTINGS_MAX_FRAME_SIZE); the protocol's
  // default unless raised.
  std::uint32_t MaxReadFrameSize = 16384;
  // Server: most streams the peer may have open
  // (SETTINGS_MAX_CONCURRENT_STREAMS); 0: no limit.
  std::uint32_t MaxConcurrentStreams = 250;
  // Body bytes the peer may send ahead of the reader, per stream
  // (SETTINGS_INITIAL_WINDOW_SIZE): the bound of what a stream buffers
  // inbound.
  std::uint32_t StreamWindow = 256 * 1024;
  // Body bytes a stream buffers before Write suspends.
  std::size_t StreamSendBuffer = 256 * 1024;
  // Body bytes all streams of the connection buffer together before Write
  // suspends; one write batch (512 KiB) may be in flight on top. A peer that
  // reads nothing pins no more whatever its number of streams.
  std::size_t ConnectionSendBuffer = 3 * 1024 * 1024;
  // Largest header list received (names + values + 32 per field). Server:
  // beyond it the request is answered 431 and the handler not called; the
  // header lists of all open streams together may take twice this, and a
  // stream that would exceed that is refused (REFUSED_STREAM). Client: the
  // stream is reset.
  std::uint32_t MaxHeaderListSize = 1 << 20;
  // PING after this long without incoming bytes; zero: never.
  std::chrono::nanoseconds ReadIdleTimeout{0};
  // Close when a PING is not answered within this time; zero: 15 s.
  std::chrono::nanoseconds PingTimeout{std::chrono::seconds(15)};
  // Graceful shutdown after this long without open streams; zero: never.
  std::chrono::nanoseconds IdleTimeout{0};
  // After a GOAWAY, how long the connection stays open once the last stream
  // ended (reading and discarding).
  std::chrono::nanoseconds ShutdownCloseDelay{std::chrono::seconds(1)};
};

// The request line and fields of an HTTP/2 request.
struct RequestHead {
  std::string method{};     // :method
  std::string scheme{};     // :scheme
  std::string authority{};  // :authority, the host the client addressed
  std::string path{};       // :path, raw, with the query
  Headers header{};         // regular fields, canonical names
};

// What a session holds right now, for tests and metrics.
struct SessionStats {
  std::size_t buffered_in = 0;       // body bytes received, not yet read, all streams
  std::size_t buffered_out = 0;      // body bytes queued, not yet framed, all streams
  std::size_t pending_write = 0;     // framed bytes handed to the transport
  std::size_t peak_stream_in = 0;    // most body bytes one stream ever held inbound
  std::size_t peak_stream_out = 0;   // ... and outbound
  std::size_t open_streams = 0;
  std::size_t writes_waiting = 0;    // Write calls suspended on a full send buffer
  std::size_t library_bytes = 0;     // memory nghttp2 holds for the connection
  std::size_t cached_bytes = 0;      // memory kept for reuse: blocks, spare streams, buffers
  std::uint64_t pings_sent = 0;
  std::uint64_t streams_refused = 0;
};

}  // namespace tovik::net::h2
