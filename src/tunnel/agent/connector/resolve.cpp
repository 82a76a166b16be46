#include "tunnel/agent/connector/resolve.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "framework/async/context_await.hpp"

namespace tovik::tunnel::agent::connector {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
using tcp = asio::ip::tcp;

namespace {

// A name lookup that the dial can walk away from: the system resolver cannot
// be interrupted once it runs, so the dial waits for the answer or for its
// context to end, whichever comes first, and an abandoned lookup finishes on
// its own (the completion handler owns this state).
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
};

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, tcp::resolver::results_type>> Resolve(
    const context::Context& ctx, const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->resolver.async_resolve(host, port, [lookup](const boost::system::error_code& ec, tcp::resolver::results_type r) {
    lookup->ec = ec;
    lookup->results = std::move(r);
    lookup->done = true;
    lookup->wake.cancel();
  });
  context::Registration ended = ctx.OnDone(ex, [weak = std::weak_ptr<Lookup>(lookup)] {
    if (auto l = weak.lock()) l->wake.cancel();
  });
  // Woken by the answer, by the end of ctx, or by our own cancellation.
  co_await lookup->wake.async_wait(async::kUseTuple);
  if (!lookup->done) co_return std::pair{boost::system::error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
  co_return std::pair{lookup->ec, std::move(lookup->results)};
}

Result<HostPort> SplitHostPort(const std::string& addr) {
  const auto missing = [&](const char* why) {
    return std::unexpected(errors::Plain("address " + addr + ": " + why));
  };
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing("missing port in address");
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return missing("missing port in address");
  if (addr.find(':') != colon) return missing("too many colons in address");
  return HostPort{addr.substr(0, colon), addr.substr(colon + 1)};
}

}  // namespace tovik::tunnel::agent::connector
