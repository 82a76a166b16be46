#pragma once

// The local dialer: raw TCP connections to local services (the HTTP clients
// come later on the same connection routine).
//
//   auto d = dialer::New({});                                   // every default
//   Result<tcp::socket> conn = co_await d->DialTCP(ctx, "127.0.0.1:5432");
//
// DialTCP resolves and connects on the awaiting coroutine's executor (the
// connection lives there), bounded by DialTimeout and by ctx, then switches
// TCP keep-alive on with the settings (a failure there is only a Debug
// record). A failed dial writes the Error record "failed to dial TCP"
// (target, err) with ctx's logger and returns the error.
//
// Thread safety: a Dialer is shared by all streams on all workers; DialTCP
// may be called from any executor at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "tunnel/agent/connector/keepalive.hpp"

namespace tovik::tunnel::agent::dialer {

inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr int kDefaultMaxIdleConns = 100;
inline constexpr int kDefaultMaxIdleConnsPerHost = 10;
inline constexpr std::chrono::seconds kDefaultIdleConnTimeout{90};

// A zero field takes its default; KeepAlive is defaulted as a whole when its
// Idle is zero (30 s, 10 s, 3).
struct Settings {
  std::chrono::nanoseconds DialTimeout{0};      // one TCP connect; 10 s
  int MaxIdleConns = 0;                         // idle HTTP/1.1 connections in total; 100
  int MaxIdleConnsPerHost = 0;                  // ... per target; 10
  std::chrono::nanoseconds IdleConnTimeout{0};  // an idle HTTP/1.1 connection closes after; 90 s
  connector::KeepAlive KeepAlive{};
};

// The settings with every default filled in.
Settings WithDefaults(Settings s);

// The local dialer interface.
//
// Thread safety: see the top of this file.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Closes idle pooled connections; always no error.
  virtual Err Close() = 0;
  // A new TCP connection to `target` (host:port) on the caller's executor.
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
      const framework::context::Context& ctx, const std::string& target) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

DialerPtr New(Settings settings = {});

}  // namespace tovik::tunnel::agent::dialer
