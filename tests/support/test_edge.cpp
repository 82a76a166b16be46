/*
 * Wraps a devedge::Edge so that tests can drive it from their own thread. The edge lives on the
 * loop thread held in EdgeState; starting it, exposing ports and destroying it go through
 * loop.Call, while queries are forwarded to the edge directly. Failures to listen or expose a port
 * become exceptions through Fail, so a test stops at the cause.
 */
#include "tests/support/test_edge.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "framework/async/runtime.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovik::test {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test edge: " + what); }

}  // namespace

namespace detail {

struct EdgeState {
  // Declared first, destroyed last: everything below lives on its loop.
  net::h2::testing::LoopThread loop;
  TempDir dir;
  std::string cert_file;
  std::unique_ptr<devedge::Edge> edge;
};

}  // namespace detail

TestEdge::TestEdge() : TestEdge(Options{}) {}

TestEdge::TestEdge(Options options) : state_(std::make_unique<detail::EdgeState>()) {
  detail::EdgeState& s = *state_;
  devedge::Edge::Options o;
  o.alpn = std::move(options.alpn);
  o.accept = options.accept;
  o.cert_names = std::move(options.cert_names);
  o.tls12_only = options.tls12_only;
  auto edge = devedge::Edge::Listen(s.loop.io().get_executor(), std::move(o));
  if (!edge) Fail(edge.error().Text());
  s.edge = std::move(*edge);
  // The certificate file and the port are in place before Start, so Addr and CertFile are usable
  // as soon as the constructor returns.
  s.cert_file = s.dir.Write("edge.crt", s.edge->CertPEM());
  port_ = s.edge->Port();
  s.loop.Call([&s] {
    s.edge->Start();
    return 0;
  });
}

TestEdge::~TestEdge() {
  detail::EdgeState& s = *state_;
  // Stop must finish before the edge is destroyed, and both happen on the loop while it still
  // runs. Only then does state_ go, taking the directory and last the loop with it.
  s.loop.Run(s.edge->Stop());
  s.loop.Call([&s] {
    s.edge.reset();
    return 0;
  });
}

std::string TestEdge::Addr() const { return "127.0.0.1:" + std::to_string(port_); }
const std::string& TestEdge::CertFile() const { return state_->cert_file; }

bool TestEdge::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  return state_->edge->WaitConnections(n, timeout);
}

std::size_t TestEdge::OpenConnections() const { return state_->edge->OpenConnections(); }
std::size_t TestEdge::Accepted() const { return state_->edge->Accepted(); }
std::vector<EdgeConnPtr> TestEdge::Connections() const { return state_->edge->Connections(); }
std::vector<std::string> TestEdge::Offered() const { return state_->edge->Offered(); }

void TestEdge::DropAll() {
  // Works on a snapshot and waits for exactly these connections, so one that an agent dials in the
  // meantime neither gets closed nor delays the return.
  const auto conns = Connections();
  for (const auto& c : conns) c->Close();
  if (!state_->edge->WaitClosed(conns, std::chrono::seconds(30))) Fail("connections did not close");
}

std::uint16_t TestEdge::ExposeTCP(const std::string& service) {
  detail::EdgeState& s = *state_;
  // Passes port 0 and returns the port actually bound.
  auto port = s.loop.Call([&s, service] { return s.edge->ExposeTCP(service, 0); });
  if (!port) Fail(port.error().Text());
  return *port;
}

std::uint16_t TestEdge::ExposeWebSocket(const std::string& service) {
  detail::EdgeState& s = *state_;
  auto port = s.loop.Call([&s, service] { return s.edge->ExposeWebSocket(service, 0); });
  if (!port) Fail(port.error().Text());
  return *port;
}

net::h2::testing::LoopThread& TestEdge::Loop() { return state_->loop; }
asio::io_context& TestEdge::io() { return state_->loop.io(); }
asio::any_io_executor TestEdge::GetExecutor() { return state_->edge->GetExecutor(); }

void TestEdge::Spawn(asio::awaitable<void> task) {
  detail::EdgeState& s = *state_;
  // Posted because Spawn is called from other threads, such as the test's through Run. The lambda
  // is mutable so that the move-only task can be moved on.
  asio::post(s.loop.io(), [&s, task = std::move(task)]() mutable { s.edge->Spawn(std::move(task)); });
}

}  // namespace tovik::test
