#pragma once

// Helpers for tests of HTTP/2 sessions and handlers (target
// tovik_net_h2_testing, test code only): an io_context on a thread of its
// own, a loopback server that serves every accepted connection, a gate that
// handlers wait on, and a small fetch helper for the client session.
//
//   LoopThread loop;
//   LoopbackServer server(loop, handler);
//   auto client = Dial(loop, server.Port());
//   Response r = loop.Run(Fetch(*client.conn, Get("/path")));
//
// Thread safety: LoopThread::Run/Call, Gate::Open and the LoopbackServer
// accessors may be used from the test thread; the rest runs on the loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/asio/tuple.hpp"
#include "net/h2/client.hpp"
#include "net/h2/server.hpp"
#include "net/h2/socket_transport.hpp"

namespace tovik::net::h2::testing {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using tovik::net::kTuple;

// An io_context run by one thread for the whole test.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  asio::io_context& io() { return io_; }

  // Runs a coroutine on the loop and waits for its result.
  template <class T>
  T Run(asio::awaitable<T> task, std::chrono::seconds cap = 60s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(cap) != std::future_status::ready) throw std::runtime_error("task did not finish within the cap");
    return f.get();
  }
  void Run(asio::awaitable<void> task, std::chrono::seconds cap = 60s);
  template <class Fn>
  auto Call(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    asio::post(io_, [&task] { task(); });
    f.wait();
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Opens once, from any thread; waiters on the loop resume.
class Gate {
 public:
  explicit Gate(asio::io_context& io);
  asio::awaitable<void> Wait();
  void Open();

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Waits (polling) for a condition that another thread makes true.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds cap = 30000ms) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Serves every connection accepted on 127.0.0.1:0 with `handler`.
class LoopbackServer {
 public:
  LoopbackServer(LoopThread& loop, Handler handler, Settings config = {});
  ~LoopbackServer();

  std::uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The i-th accepted connection, once it exists.
  std::shared_ptr<ServerConn> Conn(std::size_t i, std::chrono::seconds cap = 30s);
  // Whether Serve of the i-th connection returned within the cap.
  bool WaitServeEnded(std::size_t i, std::chrono::seconds cap = 30s);

 private:
  struct Served {
    std::shared_ptr<ServerConn> conn;
    bool ended = false;
  };

  asio::awaitable<void> AcceptLoop();

  LoopThread& loop_;
  tcp::acceptor acceptor_;
  Handler handler_;
  Settings config_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Served> conns_;
  bool accept_done_ = false;
};

// A client connection on the loop, driven by its Run task.
struct TestClient {
  std::shared_ptr<ClientConn> conn;
  std::future<void> run;
};

TestClient Dial(LoopThread& loop, std::uint16_t port, Settings config = {});

// Destroys a client stream on the loop, where it belongs.
void DropOnLoop(LoopThread& loop, ClientStream& s);

struct Response {
  Err err;
  int status = 0;
  Headers header;
  std::string body;
  Headers trailer;
};

// One exchange on `conn`; must run on the loop.
asio::awaitable<Response> Fetch(ClientConn& conn, RequestHead head, std::string body = {}, Headers trailers = {});

inline RequestHead Get(std::string path) { return RequestHead{"GET", "http", "test", std::move(path), {}}; }
inline RequestHead Post(std::string path) { return RequestHead{"POST", "http", "test", std::move(path), {}}; }

// Reads a request body to its end.
asio::awaitable<Result<std::string>> ReadAll(Request& r);

}  // namespace tovik::net::h2::testing
