// TCP through the real agent binary: a test edge in this process, the agent
// dialling it over TLS, local services on loopback.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/errors/error.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/agent_files.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/test_edge.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace h2 = net::h2;
using tcp = asio::ip::tcp;
using h2::testing::Eventually;
using h2::testing::LoopThread;

using tovik::net::kTuple;

// Counts the entries of /proc/<pid>/fd. The listing belongs to the process being watched, so the
// descriptor this test opens to read it isn't counted. The iterator throws if the process has
// already gone.
std::size_t OpenFiles(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

#ifdef TOVIK_SANITIZED
constexpr bool kMemoryBounded = false;  // quarantine and redzones, not the agent's use
#else
constexpr bool kMemoryBounded = true;
#endif

// Takes the figure from the status line that looks like "VmRSS:   12345 kB": substr(6) drops the
// label, and stoll skips the blanks and stops before the unit, giving 12345. The result is -1 when
// the file can't be opened or has no such line.
std::int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A local service that accepts connections and never reads from them.
class DeafServer {
 public:
  // Port 0 lets the kernel pick a free port. This acceptor constructor also binds and listens, so
  // Target() names a port that takes connections as soon as the object exists.
  explicit DeafServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string Target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  tcp::acceptor acceptor_;  // the kernel completes the handshakes; nobody reads
};

// What a public client saw: bytes and their checksum.
struct Received {
  std::size_t size = 0;
  std::uint64_t sum = test::kChecksumStart;
};

// One public client: sends `data` and half-closes while reading to the end.
asio::awaitable<Received> Exchange(std::uint16_t port, std::string_view data) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  // A failed connect comes back as zero bytes, which the caller's size comparison then reports.
  if (ec) co_return Received{};
  Received got;
  // Sending and reading have to overlap. With 100 MiB echoed back, a client that sent everything
  // first would fill the buffers on the way and both ends would wait for each other.
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(data), kTuple);
    boost::system::error_code ignored;
    // Closes only the sending side. The echo service learns that the input has ended, while its
    // remaining bytes can still come back.
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      // The bytes are counted before the error is looked at. A clean end and a reset both leave
      // the loop, so only the size and the checksum tell whether everything arrived.
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      got.size += n;
      got.sum = test::Checksum(std::string_view(buf.data(), n), got.sum);
      if (rec) co_return;
    }
  };
  // Waits for both halves. Socket errors come back as values and not as exceptions, so a failed
  // send doesn't cancel the reading.
  co_await (send() && receive());
  co_return got;
}

// The destructor stops the agent while the edge and the local services are still alive. The
// members then go in reverse order of declaration, so the servers built on loop_.io() are
// destroyed before loop_ itself.
class TCPTunnelTest : public ::testing::Test {
 protected:
  ~TCPTunnelTest() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(30s);
    }
  }

  // Starts the agent with `connections` edge connections and waits until the
  // edge has them all.
  void StartAgent(int connections = 1, const std::string& level = "info") {
    // "echo" and "web" share one target and differ only in type, so a refusal of "web" comes from
    // its type. "down" gets a port from FreePort() that no service of this fixture listens on.
    const std::string config = test::EdgeConfig(edge_.Addr(), R"(  - name: echo
    target: )" + echo_.Target() + R"(
    type: tcp
  - name: closer
    target: )" + closer_.Target() + R"(
    type: tcp
  - name: deaf
    target: )" + deaf_.Target() + R"(
    type: tcp
  - name: down
    target: 127.0.0.1:)" + std::to_string(test::FreePort()) + R"(
    type: tcp
  - name: web
    target: )" + echo_.Target() + R"(
    type: http
)", connections, level);
    // SSL_CERT_FILE points the agent at the test edge's own certificate, which it needs to verify
    // the TLS connection.
    agent_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", edge_.CertFile()}}});
    ASSERT_TRUE(edge_.WaitConnections(connections)) << agent_->Stderr();
  }

  // One stream opened by the edge without a request body; the answer.
  h2::testing::Response Fetch(const std::string& path, const std::string& service) {
    auto conn = edge_.Connections().at(0);
    // The lambda is called on the spot, and its coroutine keeps using the captured references.
    // They hold because Run hands back the result before this statement ends.
    return edge_.Run([&]() -> asio::awaitable<h2::testing::Response> {
      h2::RequestHead head = h2::testing::Post(path);
      head.header.Set("Zq-t", "tcp");
      // An empty service leaves the header out altogether instead of sending it empty.
      if (!service.empty()) head.header.Set("Zq-s", service);
      co_return co_await h2::testing::Fetch(conn->Client(), std::move(head));
    }());
  }

  std::string DebugTail() {
    // Debug logs get long, so a failure message carries just the last 20000 bytes.
    std::string e = agent_->Stderr();
    return e.size() > 20000 ? e.substr(e.size() - 20000) : e;
  }
  // `clients` must be 1 or 8, since every value but 1 starts eight exchanges. The results are
  // sized up front, so each exchange writes to its own element and nothing moves while they run.
  std::vector<Received> ExchangeAll(std::uint16_t port, std::string_view data, int clients) {
    std::vector<Received> got(clients);
    loop_.Run([&]() -> asio::awaitable<void> {
      auto one = [&](int i) -> asio::awaitable<void> { got[i] = co_await Exchange(port, data); };
      if (clients == 1) {
        co_await one(0);
      } else {
        // Eight at once.
        co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5) && one(6) && one(7));
      }
    }(), 600s);
    return got;
  }

  test::TestEdge edge_;
  // Must stay above the servers below, whose initializers call loop_.io().
  LoopThread loop_;
  test::EchoServer echo_{loop_.io()};
  test::EchoServer closer_{loop_.io(), /*close_at_once=*/true};
  DeafServer deaf_{loop_.io()};
  test::TempDir dir_;
  std::unique_ptr<test::Subprocess> agent_;
};

TEST_F(TCPTunnelTest, HundredMiBEachWayArriveIntactOnOneAndOnEightStreams) {
  StartAgent(2);
  const std::uint16_t port = edge_.ExposeTCP("echo");
  // 100 << 20 is 104857600 bytes for each client, so the round with eight clients moves 800 MiB
  // each way.
  const std::string data = test::Payload(100 << 20, 3);
  const std::uint64_t sum = test::Checksum(data);
  for (int clients : {1, 8}) {
    for (const Received& got : ExchangeAll(port, data, clients)) {
      EXPECT_EQ(got.size, data.size()) << clients << " clients";
      EXPECT_EQ(got.sum, sum) << clients << " clients";
    }
  }
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos);
}

TEST_F(TCPTunnelTest, AnswersAndRefusals) {
  StartAgent();
  struct Case {
    const char* path;
    const char* service;
    int status;
    const char* body;
    const char* origin_error;
  };
  const Case cases[] = {
      {"/tcp/s1", "closer", 200, "", ""},  // the local service closed at once: 200, then the end
      {"/tcp/s2", "down", 502, "failed to connect to local service\n", "origin_unreachable"},
      {"/tcp/", "echo", 400, "missing stream ID\n", ""},
      {"/tcp/s3", "", 400, "missing service header\n", ""},
      {"/tcp/s4", "nope", 404, "service not found\n", "service_not_found"},
      {"/tcp/s5", "web", 400, "service is not TCP type\n", ""},
  };
  // All the cases run over the same edge connection, so a refusal that broke the connection would
  // also fail the cases after it.
  for (const auto& c : cases) {
    auto r = Fetch(c.path, c.service);
    ASSERT_FALSE(r.err) << c.service << ": " << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.service;
    EXPECT_EQ(r.body, c.body) << c.service;
    EXPECT_EQ(r.header.Get("Zq-e"), c.origin_error) << c.service;
  }
  // The log line comes from the "down" case. It is waited for because standard error is read
  // separately from the answer and may lag behind it.
  ASSERT_TRUE(agent_->WaitForStderr(R"("message":"failed to connect to local service")", 10s)) << agent_->Stderr();
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos);
}

TEST_F(TCPTunnelTest, AnEdgeDroppingWithStreamsOpenLeavesNothingBehindAndTheSlotRedials) {
  StartAgent(1, "debug");
  const std::uint16_t port = edge_.ExposeTCP("echo");
  // Taken with the edge connection already up, so the baseline includes its descriptor.
  const std::size_t idle_files = OpenFiles(agent_->Pid());
  // Remembered before the drop, so that a higher count later proves a new connection.
  const std::size_t accepted = edge_.Accepted();

  // A hundred sessions, each one round trip in and then held open.
  std::vector<std::unique_ptr<tcp::socket>> clients;
  loop_.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto s = std::make_unique<tcp::socket>(loop_.io());
      auto [ec] = co_await s->async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
      EXPECT_FALSE(ec);
      co_await asio::async_write(*s, asio::buffer("x", 1), kTuple);
      char c = 0;
      // The echoed byte shows that the agent has reached the local service for this session, so
      // its descriptor exists before the files are counted.
      auto [rec, n] = co_await asio::async_read(*s, asio::buffer(&c, 1), kTuple);
      EXPECT_EQ(n, 1u) << rec.message();
      clients.push_back(std::move(s));
    }
  }());
  // All the sessions share one edge connection, so the hundred extra descriptors are the agent's
  // connections to the echo service.
  EXPECT_GE(OpenFiles(agent_->Pid()), idle_files + 100);

  edge_.DropAll();
  // Both conditions are needed: the higher count shows a redial, and the single open connection
  // shows that the dropped one is gone.
  EXPECT_TRUE(Eventually([&] { return edge_.Accepted() > accepted && edge_.OpenConnections() == 1; }, 20000ms));
  // Every local connection closed: only the new edge connection is open.
  EXPECT_TRUE(Eventually([&] { return OpenFiles(agent_->Pid()) == idle_files; }, 20000ms))
      << OpenFiles(agent_->Pid()) << " open, " << idle_files << " when idle" << DebugTail();
  // The sockets belong to the loop's io_context, so they are destroyed through the loop and not
  // from the test thread.
  loop_.Call([&] {
    clients.clear();
    return 0;
  });
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos);
}

TEST_F(TCPTunnelTest, TenThousandStreamsResetInABurstLeaveTheMemoryWhereItWas) {
  StartAgent();
  const std::size_t idle_files = OpenFiles(agent_->Pid());
  // A first burst warms the allocator up; the second is measured against it.
  auto burst = [&] {
    auto conn = edge_.Connections().at(0);
    edge_.Run([&]() -> asio::awaitable<void> {
      // 50 rounds of 200 make 10000 streams, with IDs from b0 to b9999. Working in rounds keeps at
      // most 200 of them open at once.
      for (int round = 0; round < 50; ++round) {
        std::vector<h2::ClientStream> open;
        for (int i = 0; i < 200; ++i) {
          auto s = test::OpenTCPStream(*conn, "echo", "b" + std::to_string(round * 200 + i));
          if (s) open.push_back(std::move(*s));
        }
        for (auto& s : open) s.Close();  // RST_STREAM(CANCEL)
        // One round trip, so that the agent has seen this round's resets.
        auto head = h2::testing::Post("/tcp/ping");
        head.header.Set("Zq-t", "nope");
        // HTTP/2 frames of one connection arrive in the order sent, so an answer to this later
        // request means that the resets before it were received.
        co_await h2::testing::Fetch(conn->Client(), std::move(head));
      }
    }());
    // Memory is read only after the local connections have closed, otherwise streams still being
    // torn down would count as growth.
    ASSERT_TRUE(Eventually([&] { return OpenFiles(agent_->Pid()) == idle_files; }, 30000ms));
  };
  burst();
  const std::int64_t before = RssKiB(agent_->Pid());
  burst();
  const std::int64_t after = RssKiB(agent_->Pid());
  if (kMemoryBounded) {
    // The limit is 8 MiB over 10000 streams, so a leak of about 839 bytes per stream is enough to
    // fail.
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos);
}

TEST_F(TCPTunnelTest, ALocalServiceThatStopsReadingHoldsTheStreamAtItsBound) {
  StartAgent();
  auto conn = edge_.Connections().at(0);
  const std::int64_t before = RssKiB(agent_->Pid());
  // The edge writes until the agent stops taking bytes for a second.
  const std::size_t sent = edge_.Run([&]() -> asio::awaitable<std::size_t> {
    auto s = test::OpenTCPStream(*conn, "deaf", "d1");
    if (!s) co_return 0;
    EXPECT_FALSE(co_await s->ReadResponse());
    EXPECT_EQ(s->Status(), 200);
    const std::string chunk(64 * 1024, 'z');
    std::size_t n = 0;
    // The 1 GiB cap ends the loop if the agent never pushes back, and the bound checked below then
    // fails.
    while (n < (std::size_t{1} << 30)) {
      (void)s->SetWriteDeadline(std::chrono::steady_clock::now() + 1s);
      // The deadline is renewed for each chunk, so the loop ends when one 64 KiB write can't
      // finish within a second, however long the whole transfer takes. The chunk that failed isn't
      // counted.
      if (co_await s->Write(asio::buffer(chunk))) break;
      n += chunk.size();
    }
    s->Close();
    co_return n;
  }());
  const std::int64_t after = RssKiB(agent_->Pid());
  // Socket buffers in the kernel, the stream window and one pooled buffer.
  EXPECT_LT(sent, std::size_t{64} << 20);
  if (kMemoryBounded) {
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
  }
}

}  // namespace
}  // namespace tovik
