#include "tunnel/agent/connector/resolve.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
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
  // An address and a port number need no lookup; the system resolver would
  // start a thread of its own on this worker just to say so.
  boost::system::error_code parse_error;
  const asio::ip::address address = asio::ip::make_address(host, parse_error);
  unsigned long number = 0;
  const auto [end, conv] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!parse_error && conv == std::errc() && end == port.data() + port.size() && number <= 65535) {
    if (ctx.IsDone()) co_return std::pair{boost::system::error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    co_return std::pair{boost::system::error_code(),
                        tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(number)),
                                                            host, port)};
  }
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

}  // namespace tovik::tunnel::agent::connector
