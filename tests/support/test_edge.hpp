#pragma once

// A real edge for tests and benchmarks (target tovik_test_edge): the dev
// edge's core (tools/devedge/edge.hpp) on a loop thread of its own, a TLS
// server on 127.0.0.1:0 with a fresh self-signed certificate, which speaks
// HTTP/2 as the client on every agent connection it accepts, the way the
// production edge does: the agent dials in, the edge opens the streams.
// Every connection is ready for traffic at once (no control stream).
//
//   test::TestEdge edge;                                   // own io_context thread
//   // agent: connector::New({.ServerAddr = edge.Addr()}) with
//   //        SSL_CERT_FILE=edge.CertFile() (or InsecureSkipVerify)
//   ASSERT_TRUE(edge.WaitConnections(1));
//   std::uint16_t port = edge.ExposeTCP("iperf");          // plain TCP in, a "tcp" stream out
//   auto s = edge.Run([&]() -> asio::awaitable<...> {      // anything else, on the edge loop
//     auto stream = test::OpenTCPStream(*edge.Connections()[0], "echo", "s1"); ...
//   }());
//   edge.DropAll();                                        // abrupt close of every agent connection
//
// A public port from ExposeTCP takes each client connection over one TCP
// stream on the open agent connections in turn: it waits for the agent's
// answer (anything but 200 is passed to the client, which is then closed),
// then copies both ways with half-close (the client's EOF ends the request
// body; the end of the response body shuts the edge's sending side down, so
// the client reads EOF) and closes both ends on an error.
//
// An EdgeConnPtr must not outlive its TestEdge: the edge destroys every
// connection on its loop when it goes.
//
// Thread safety: the TestEdge methods may be called from any thread except
// the edge loop itself (they block until the loop has done the work), Run
// excepted for what the coroutine does. EdgeConn: Close, Shutdown, Closed
// and GetExecutor from any thread; OpenStream, and the streams it returns,
// on the edge loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/errors/err.hpp"
#include "net/h2/client.hpp"
#include "tools/devedge/edge.hpp"

namespace tovik::net::h2::testing {
class LoopThread;  // net/h2/test_support.hpp
}  // namespace tovik::net::h2::testing

namespace tovik::test {

namespace asio = boost::asio;

namespace detail {
struct EdgeState;
}  // namespace detail

// One accepted agent connection, and the stream a TCP client rides on: the
// dev edge's own (tools/devedge/edge.hpp).
using devedge::EdgeConn;
using devedge::EdgeConnPtr;
using devedge::OpenTCPStream;

// The test edge; see the top of this file.
class TestEdge {
 public:
  struct Options {
    // ALPN protocols the edge is willing to speak, by preference. When the
    // agent offers none of them the handshake completes without a protocol
    // (the agent then refuses the connection) and the edge drops it.
    std::vector<std::string> alpn = {"tovik2", "h2"};
    // False: listen but never accept, so that a dial hangs in the handshake.
    bool accept = true;
    // The names the certificate is for (OpenSSL's subjectAltName syntax).
    std::string cert_names = "IP:127.0.0.1,DNS:localhost";
    // Offer TLS 1.2 at most (the agent asks for 1.3).
    bool tls12_only = false;
  };

  TestEdge();
  explicit TestEdge(Options options);
  // Closes every connection and public port and joins the loop's thread.
  ~TestEdge();
  TestEdge(const TestEdge&) = delete;
  TestEdge& operator=(const TestEdge&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  std::uint16_t Port() const { return port_; }
  // The PEM file of the certificate the edge presents (self-signed, for
  // Options::cert_names), to trust through SSL_CERT_FILE.
  const std::string& CertFile() const;

  // Waits until at least `n` agent connections are open.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::size_t OpenConnections() const;
  // TCP connections accepted so far (handshakes that failed included).
  std::size_t Accepted() const;
  // The open agent connections, oldest first.
  std::vector<EdgeConnPtr> Connections() const;
  // Closes every agent connection at once.
  void DropAll();

  // The ALPN protocols the latest agent offered, in its order.
  std::vector<std::string> Offered() const;

  // A public TCP port on 127.0.0.1 for `service`; see the top of this file.
  std::uint16_t ExposeTCP(const std::string& service);
  // A public WebSocket port on 127.0.0.1 for the HTTP service `service`:
  // each client's HTTP/1.1 opening request goes out as an "http" stream
  // with Zq-u "ws"; an accepted upgrade is answered 101 with the agent's
  // headers (Zq- names left out) and then carried both ways like a TCP
  // client, anything else is passed to the client, which is then closed.
  std::uint16_t ExposeWebSocket(const std::string& service);

  // Runs a coroutine on the edge loop (in the edge's task group) and waits
  // for its result; throws std::runtime_error when it takes longer than `cap`.
  template <class T>
  T Run(asio::awaitable<T> task, std::chrono::seconds cap = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    Spawn(Deliver(std::move(task), done));
    if (result.wait_for(cap) != std::future_status::ready) throw std::runtime_error("task did not finish within the cap");
    return result.get();
  }

  // The edge loop, for tests that drive streams there themselves.
  net::h2::testing::LoopThread& Loop();
  asio::io_context& io();
  asio::any_io_executor GetExecutor();

 private:
  // Starts `task` in the edge's task group, from any thread.
  void Spawn(asio::awaitable<void> task);
  template <class T>
  static asio::awaitable<void> Deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }

  std::unique_ptr<detail::EdgeState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace tovik::test
