// Shutdown of the real agent binary: signals, the stop of its applications,
// and the threads it runs.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/agent_files.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;
using test::TempDir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A long stop timeout of the observability server: a stop must not wait for it.
std::string Config(int port) { return test::ValidConfig(port) + "  address: 127.0.0.1\n  stop_timeout: 30s\n"; }

std::size_t Threads(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

tcp::endpoint At(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

std::string Exchange(asio::io_context& io, int port, std::string_view request) {
  tcp::socket s(io);
  s.connect(At(port));
  asio::write(s, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(response), ec);
  return response;
}

TEST(ShutdownTest, SecondSigtermDuringShutdownDoesNotCutItShort) {
  TempDir dir;
  const int port = test::FreePort();
  Subprocess agent({test::AgentPath(), "-config", dir.Write("agent.yaml", Config(port))});
  ASSERT_TRUE(agent.WaitForStderr("listening http on: ", 20s)) << agent.Stderr();
  // The main thread and one worker per CPU it may run on (the affinity
  // mask it inherited from this test), nothing else.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  EXPECT_EQ(Threads(agent.Pid()), 1 + static_cast<std::size_t>(CPU_COUNT(&cpus)));

  // A request whose first bytes the agent has read holds its stop up.
  asio::io_context io;
  tcp::socket active(io);
  active.connect(At(port));
  asio::write(active, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\n")));
  ASSERT_TRUE(Exchange(io, port, "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").ends_with("ok\n"));

  agent.Signal(SIGTERM);
  // Shutting down once the listener is closed.
  bool refused = false;
  for (int i = 0; i < 20000 && !refused; ++i) {
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(At(port), ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(refused);
  agent.Signal(SIGTERM);
  agent.Signal(SIGINT);

  // The stop still waits for the request, which is answered in full.
  asio::write(active, asio::buffer(std::string_view("Host: t\r\n\r\n")));
  std::string response;
  boost::system::error_code ec;
  asio::read(active, asio::dynamic_buffer(response), ec);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
  EXPECT_TRUE(response.ends_with("ok\n")) << response;
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

}  // namespace
}  // namespace tovik
