/*
 * Opens connections to local services for raw TCP and for the two HTTP clients. All of them go
 * through Dial, which runs Connect, logs a failure and switches keep-alive on; the HTTP clients
 * reach it through callbacks given to them at construction. Connect splits the address, looks the
 * name up and connects under a single time limit. The settings are completed once and const from
 * then on, so dials on several executors can read them without a lock.
 */
#include "tunnel/agent/dialer/dialer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/logging/logging.hpp"
#include "net/http/hostport.hpp"
#include "tunnel/agent/dialer/http1_client.hpp"
#include "tunnel/agent/dialer/http2_client.hpp"
#include "tunnel/agent/connector/resolve.hpp"

namespace tovik::tunnel::agent::dialer {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
using tcp = asio::ip::tcp;

Settings WithDefaults(Settings s) {
  if (s.DialTimeout <= std::chrono::nanoseconds::zero()) s.DialTimeout = kDefaultDialTimeout;
  if (s.MaxIdleConns <= 0) s.MaxIdleConns = kDefaultMaxIdleConns;
  if (s.MaxIdleConnsPerHost <= 0) s.MaxIdleConnsPerHost = kDefaultMaxIdleConnsPerHost;
  if (s.IdleConnTimeout <= std::chrono::nanoseconds::zero()) s.IdleConnTimeout = kDefaultIdleConnTimeout;
  // Filled in before the HTTP clients are built, so both receive the same pool.
  if (!s.BufferPool) s.BufferPool = common::pool::New(common::pool::DefaultConfig());
  // Idle alone decides for the group: {0, 5 s, 9} becomes {30 s, 10 s, 3}, while {7 s, 0, 0} stays
  // and has its zeros replaced when it is applied.
  if (s.KeepAlive.Idle == std::chrono::nanoseconds::zero()) {
    s.KeepAlive = connector::KeepAlive{.Idle = connector::kDefaultKeepAliveIdle,
                                       .Interval = connector::kDefaultKeepAliveInterval,
                                       .Count = connector::kDefaultKeepAliveCount};
  }
  return s;
}

namespace {

class LocalDialer final : public Dialer {
 public:
  // The callbacks capture a plain this pointer, so the dialer must stay alive and in place while a
  // client is dialling.
  explicit LocalDialer(Settings s)
      : settings_(WithDefaults(std::move(s))),
        http1_(settings_, [this](const context::Context& ctx, const std::string& addr) { return DialLocal(ctx, addr); }),
        http2_(settings_, [this](const context::Context& ctx, const std::string& addr) { return DialLocal(ctx, addr); }) {}

  Err Close() override {
    http1_.CloseIdle();
    http2_.CloseIdle();
    return {};
  }

  asio::awaitable<Result<HTTPResponsePtr>> DialHTTP(const context::Context&, HTTPRequest& req) override {
    return http1_.Do(req);
  }

  asio::awaitable<Result<HTTPResponsePtr>> DialHTTP2(const context::Context&, HTTPRequest& req) override {
    return http2_.Do(req);
  }

  asio::awaitable<Result<tcp::socket>> DialTCP(const context::Context& ctx, const std::string& target) override {
    return Dial(ctx, target, "failed to dial TCP", "target");
  }

 private:
  // The HTTP clients' way to their services.
  asio::awaitable<Result<tcp::socket>> DialLocal(const context::Context& ctx, const std::string& addr) {
    return Dial(ctx, addr, "failed to dial local service", "addr");
  }

  // The local connection routine: connect, then keep-alive on. A failed
  // connect is an Error record `failure` and a failed keep-alive a Debug
  // record, each with the address under `key` (DialTCP and the HTTP
  // clients name it differently).
  asio::awaitable<Result<tcp::socket>> Dial(const context::Context& ctx, const std::string& addr, const char* failure,
                                            const char* key) {
    Result<tcp::socket> conn = co_await Connect(ctx, addr);
    if (!conn) {
      logging::Error(ctx, failure, logging::String(key, addr), logging::ErrAttr(conn.error()));
      co_return conn;
    }
    if (Err err = connector::Apply(*conn, settings_.KeepAlive)) {
      logging::Debug(ctx, "failed to set TCP keepalive", logging::String(key, addr), logging::ErrAttr(err));
    }
    co_return conn;
  }

  // Resolve and connect under the caller's context bounded by DialTimeout;
  // an operation cut short by that context reports why it ended.
  asio::awaitable<Result<tcp::socket>> Connect(const context::Context& parent, const std::string& target) const {
    auto ex = co_await asio::this_coro::executor;
    // One limit spans lookup and connect together: with the default 10 seconds, a lookup of 4
    // leaves 6 for connecting.
    auto [ctx, cancel] = context::WithTimeout(parent, ex, std::chrono::duration_cast<context::Clock::duration>(
                                                              settings_.DialTimeout));
    const auto failed = [&](Err cause) -> Result<tcp::socket> {
      cancel();
      // Only an aborted operation takes the context's reason, so a timeout reads as a deadline
      // error while a refused connection keeps its own cause, even though ctx has ended by now.
      if (Err ended = ctx.Err(); ended && errors::IsCode(cause, asio::error::operation_aborted)) cause = ended;
      return std::unexpected(errors::Prefix("dial tcp " + target + ": ", std::move(cause)));
    };
    auto addr = net::http::SplitHostPort(target);
    if (!addr) co_return failed(addr.error());
    // A context that is already over stops the dial before any lookup or socket.
    if (Err ended = ctx.Err()) co_return failed(ended);
    auto [rerr, endpoints] = co_await connector::Resolve(ctx, addr->host, addr->port);
    if (rerr) co_return failed(errors::Prefix("lookup " + addr->host + ": ", errors::FromCode(rerr)));
    tcp::socket socket(ex);
    // Ties the connect to ctx, so it must live until the co_await below is done. async_connect
    // tries the endpoints in turn until one accepts.
    async::ContextBinding bind(ctx, ex);
    auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, bind.Token());
    if (cerr) co_return failed(errors::Prefix("connect: ", errors::FromCode(cerr)));
    cancel();
    boost::system::error_code ignored;
    // A failure here is ignored because the connection works without the option; small writes may
    // just be delayed.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return socket;
  }

  // Must stay declared before the clients: members are initialised in this order, and both client
  // constructors read it.
  const Settings settings_;
  detail::HTTP1Client http1_;
  detail::HTTP2Client http2_;
};

}  // namespace

DialerPtr New(Settings settings) { return std::make_shared<LocalDialer>(settings); }

}  // namespace tovik::tunnel::agent::dialer
