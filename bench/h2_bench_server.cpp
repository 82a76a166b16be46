// A cleartext HTTP/2 server on the agent's engine for benchmarks: status 200
// and a body of --body bytes for any path, one worker thread.
//
//   h2-bench-server --port 8080 --body 4096

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "net/h2/server.hpp"
#include "net/h2/socket_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = tovik::net::h2;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  unsigned short port = 0;
  std::size_t body = 0;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') return false;
    if (flag == "--port") {
      o.port = static_cast<unsigned short>(v);
    } else if (flag == "--body") {
      o.body = static_cast<std::size_t>(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0;
}

void Check(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "h2-bench-server: %s\n", ex.what());
  }
  std::abort();
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, const h2::Handler& handler) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<h2::ServerConn>(h2::NewTcpTransport(std::move(socket)));
    asio::co_spawn(acceptor.get_executor(), conn->Serve({}, handler), [conn](std::exception_ptr e) { Check(e); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!Parse(argc, argv, opts)) {
    std::fprintf(stderr, "usage: h2-bench-server --port PORT --body BYTES\n");
    return 2;
  }
  const std::string body(opts.body, 'x');
  const std::string length = std::to_string(body.size());
  h2::Handler handler = [&](h2::ResponseWriter& w, h2::Request&) -> asio::awaitable<tovik::Err> {
    w.Header().Set("Content-Length", length);
    if (body.empty()) co_return tovik::Err{};
    co_return co_await w.Write(asio::buffer(body));
  };

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opts.port));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, Accept(acceptor, handler), Check);
  io.run();
  return 0;
}
