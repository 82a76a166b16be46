// What an idle TCP session costs the agent: the agent binary dials a test
// edge over three connections, and the edge opens N TCP streams (default
// 720) to a local echo service, in turn over the connections, sends one byte
// on each and reads it back, then holds them all open. Prints the agent's
// RSS before and after and the KiB per idle stream. The agent allows 250
// concurrent streams per connection, so at most 750 fit.
//
//   tovik_bench_idle_streams [AGENT_PATH] [N]

#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/h2/test_support.hpp"
#include "tests/support/agent_files.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_edge.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = tovik::net::h2;
namespace test = tovik::test;
using namespace std::chrono_literals;

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits until the RSS has not moved for a moment.
long SettledRss(pid_t pid) {
  long last = RssKiB(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = RssKiB(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : "build/src/cmd/agent/tovik-agent";
  const int streams = argc > 2 ? std::atoi(argv[2]) : 720;
  constexpr int kConnections = 3;

  test::TestEdge edge;
  h2::testing::LoopThread loop;
  test::EchoServer echo(loop.io());
  test::TempDir dir;
  const std::string config =
      test::EdgeConfig(edge.Addr(), "  - name: echo\n    target: " + echo.Target() + "\n    type: tcp\n", kConnections,
                       "warn");
  test::Subprocess proc({agent, "-config", dir.Write("agent.yaml", config)},
                        {.env = {{"SSL_CERT_FILE", edge.CertFile()}}});
  if (!edge.WaitConnections(kConnections)) {
    std::fprintf(stderr, "the agent did not connect:\n%s", proc.Stderr().c_str());
    return 1;
  }
  const auto conns = edge.Connections();

  // One session per connection first, so that every code path has run.
  std::vector<h2::ClientStream> open;
  auto open_some = [&](int n, int from) {
    edge.Run([&]() -> asio::awaitable<void> {
      char c = 0;
      for (int i = 0; i < n; ++i) {
        auto s = test::OpenTCPStream(*conns[(from + i) % kConnections], "echo", "idle" + std::to_string(from + i));
        if (!s) throw std::runtime_error("open stream: " + s.error().Text());
        if (co_await s->ReadResponse() || s->Status() != 200) throw std::runtime_error("no 200");
        if (co_await s->Write(asio::buffer("x", 1))) throw std::runtime_error("write failed");
        auto r = co_await s->Read(asio::buffer(&c, 1));
        if (!r) throw std::runtime_error("read failed: " + r.error().Text());
        open.push_back(std::move(*s));
      }
    }(), 600s);
  };
  open_some(kConnections, 0);
  const long before = SettledRss(proc.Pid());
  open_some(streams, kConnections);
  const long after = SettledRss(proc.Pid());
  std::printf("idle TCP streams: %d, agent RSS %ld KiB before, %ld KiB after: %.1f KiB per stream\n", streams, before,
              after, static_cast<double>(after - before) / streams);
  edge.Run([&]() -> asio::awaitable<void> {
    open.clear();
    co_return;
  }());
  proc.Signal(SIGTERM);
  proc.Wait(30s);
  return 0;
}
