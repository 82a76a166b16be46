#pragma once

// TCP keep-alive probes on a connection: idle time before the first probe,
// the interval between probes, and how many unanswered probes drop it.
//
//   if (Err err = connector::Apply(socket, {.Idle = 30s, .Interval = 10s, .Count = 3})) ...
//   connector::Apply(tls_stream, ka);   // a wrapping stream: applied to the socket it wraps
//
// Thread safety: Apply is called by the connection's owner.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "framework/errors/err.hpp"
#include "net/h2/transport.hpp"

namespace tovik::tunnel::agent::connector {

struct KeepAlive {
  std::chrono::nanoseconds Idle{0};      // before the first probe
  std::chrono::nanoseconds Interval{0};  // between probes
  int Count = 0;                         // unanswered probes before the connection is dropped
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

inline constexpr std::chrono::seconds kDefaultKeepAliveIdle{30};
inline constexpr std::chrono::seconds kDefaultKeepAliveInterval{10};
inline constexpr int kDefaultKeepAliveCount = 3;

// A TCP connection: switches keep-alive on with Idle, Interval and Count,
// each replaced by 30 seconds, 10 seconds and 3 when zero (durations are
// rounded up to whole seconds); returns the system's error, if any.
Err Apply(boost::asio::ip::tcp::socket& conn, const KeepAlive& ka);

// A socket descriptor (TCP); the same as above.
Err ApplyToDescriptor(int fd, const KeepAlive& ka);

// A transport: applied to its socket; nothing when it has none.
Err Apply(net::h2::Transport& conn, const KeepAlive& ka);

// A stream wrapping another (a TLS stream): applied to the wrapped one.
template <class Stream>
  requires requires(Stream& s) { s.next_layer(); }
Err Apply(Stream& conn, const KeepAlive& ka) {
  return Apply(conn.next_layer(), ka);
}

}  // namespace tovik::tunnel::agent::connector
