// HTTP through the agent binary: a test edge opens "http" streams to the
// agent, which forwards them over its pooled HTTP/1.1 client to a local
// service on loopback, and (Zq-p h2) over its cleartext HTTP/2 client to a
// local HTTP/2 service (the engine's own server). Prints, for 1 KiB and
// 1 MiB answers, requests per second, p50 and p99 latency and the agent's
// CPU per request, one stream at a time and 64 at once; then a 1 GiB
// download and a 1 GiB upload through one stream each, with the agent's RSS
// before and its peak after.
//
//   tovik_bench_http [AGENT_PATH] [REQUESTS]

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/async/runtime.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/agent_files.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_edge.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = tovik::net::h2;
namespace test = tovik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the number after key, or -1 if no line starts with it. The key includes its colon: for
// "VmRSS:", the line "VmRSS:  5120 kB" gives 5120, as stol skips the leading blanks and stops at
// the unit.
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// User plus system CPU time of a process, in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so the split starts after the last ')'. Skipping ") " leaves the stream at field 3, where the
  // loop starts counting.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: at 100 ticks per second, 250 ticks are 2,500,000 microseconds.
  // One tick is then 10 ms, so the figure means little over a short run.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

const std::string kKiB(1024, 'k');
const std::string kMiB(1 << 20, 'm');
constexpr std::uint64_t kGiB = 1ull << 30;

// Answers by path: /gib streams the large download, /mib and the default send fixed bodies, and
// /up sends back the number of request body bytes received, which main reads as proof of arrival.
asio::awaitable<bool> Reply(const test::OriginRequest& req, test::OriginConn& c) {
  if (req.target == "/gib") {
    if (!co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n")) co_return false;
    // kGiB is a whole multiple of kMiB, so 1024 writes match the declared Content-Length exactly.
    for (std::uint64_t sent = 0; sent < kGiB; sent += kMiB.size()) {
      if (!co_await c.Write(kMiB)) co_return false;
    }
    co_return true;
  }
  // The nested conditional yields a string_view, for /up and the default over a temporary string
  // that lives until the end of this statement.
  const std::string answer =
      test::Answer(200, "", req.target == "/mib" ? std::string_view(kMiB)
                                                   : req.target == "/up" ? std::to_string(req.body_size) : kKiB);
  co_return co_await c.Write(answer);
}

// The HTTP/2 local service: the same answers.
asio::awaitable<tovik::Err> ServeH2(h2::ResponseWriter& w, h2::Request& r) {
  // Both views refer to global strings, so they stay valid while the write is suspended.
  co_return co_await w.Write(asio::buffer(r.Path() == "/mib" ? std::string_view(kMiB) : std::string_view(kKiB)));
}

// Paths under /h2/ go to the HTTP/2 service.
h2::RequestHead Head(std::string method, std::string path) {
  const bool h2 = path.starts_with("/h2/");
  // Drops "/h2" and keeps the slash: "/h2/kib" becomes "/kib", the path the service compares.
  if (h2) path.erase(0, 3);
  // The local bool h2 does not hide the namespace here, because lookup of a name before :: ignores
  // variables.
  h2::RequestHead head{std::move(method), "https", "bench.example", std::move(path), {}};
  head.header.Set("Zq-t", "http");
  // These names must match the services in the configuration main writes.
  head.header.Set("Zq-s", h2 ? "h2web" : "web");
  if (h2) head.header.Set("Zq-p", "h2");
  return head;
}

// One exchange; the body is counted, not kept.
asio::awaitable<std::uint64_t> Get(h2::ClientConn& conn, const std::string& path) {
  // The last argument is true because a GET sends no body; the upload in main passes false and
  // closes its sending side itself.
  auto s = conn.OpenStream(Head("GET", path), true);
  if (!s) co_return 0;
  if (co_await s->ReadResponse()) co_return 0;
  std::string buf(64 * 1024, '\0');
  std::uint64_t n = 0;
  for (;;) {
    auto r = co_await s->Read(asio::buffer(buf));
    // End of body and a read error both stop the loop, so the count is what arrived, and a failed
    // transfer shows as a short count.
    if (!r) break;
    n += *r;
  }
  co_return n;
}

struct Row {
  double rps, p50_us, p99_us, cpu_us;
};

// Runs the requests through parallel workers and takes the agent's CPU time and the wall clock on
// both sides of the run. requests must be at least parallel, or there are no samples to index.
Row Measure(test::TestEdge& edge, pid_t agent, const std::string& path, int requests, int parallel) {
  auto conn = edge.Connections().at(0);
  std::vector<double> lat;
  lat.reserve(requests);
  const double cpu0 = CpuMicros(agent);
  const auto t0 = Clock::now();
  edge.Run([&]() -> asio::awaitable<void> {
    // Each worker starts a request only when its previous one has ended, so at most parallel
    // streams are open. A sample covers opening the stream, the response head and the whole body.
    auto worker = [&](int count) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        const auto s = Clock::now();
        co_await Get(conn->Client(), path);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    };
    auto ex = co_await asio::this_coro::executor;
    tovik::framework::async::LocalTaskGroup group;
    // The division rounds down: 20000 requests over 64 workers are 312 each, 19968 in all. The
    // results therefore divide by lat.size(), not by requests.
    for (int w = 0; w < parallel; ++w) group.Spawn(ex, worker(requests / parallel));
    // The workers use the worker closure and the locals captured by reference, so this coroutine
    // must not end before they do.
    co_await group.Wait();
  }(), 3600s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuMicros(agent) - cpu0;
  std::sort(lat.begin(), lat.end());
  // Percentiles are read from the sorted samples by index: with 200 samples, p50 is element 100
  // and p99 is element 198.
  return Row{static_cast<double>(lat.size()) / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100],
             cpu / static_cast<double>(lat.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : "build/src/cmd/agent/tovik-agent";
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;

  test::TestEdge edge;
  h2::testing::LoopThread loop;
  test::HTTPOrigin origin(loop.io(), Reply, /*keep_bodies=*/false);
  h2::testing::LoopbackServer h2origin(loop, ServeH2);
  test::TempDir dir;
  const std::string config =
      test::EdgeConfig(edge.Addr(),
                       "  - name: web\n    target: " + origin.Target() + "\n    type: http\n"
                       "  - name: h2web\n    target: 127.0.0.1:" + std::to_string(h2origin.Port()) + "\n    type: http\n",
                       1, "warn");
  // SSL_CERT_FILE names the edge's self-signed certificate as the CA file for the agent process.
  test::Subprocess proc({agent, "-config", dir.Write("agent.yaml", config)},
                        {.env = {{"SSL_CERT_FILE", edge.CertFile()}}});
  if (!edge.WaitConnections(1)) {
    std::fprintf(stderr, "the agent did not connect:\n%s", proc.Stderr().c_str());
    return 1;
  }
  const pid_t pid = proc.Pid();
  Measure(edge, pid, "/kib", 200, 1);  // warm-up: pools and buffers filled
  // The HTTP/2 path uses a different client in the agent, so it gets a warm-up of its own.
  Measure(edge, pid, "/h2/kib", 200, 1);

  std::printf("%-28s %10s %10s %10s %14s\n", "answer, streams", "req/s", "p50 us", "p99 us", "agent CPU us/req");
  struct Case {
    const char* name;
    const char* path;
    int requests;
    int parallel;
  };
  // The 1 MiB cases run a twentieth of the requests: 1000 by default, which 64 workers round down
  // to 15 each, 960 in all.
  for (const Case& c : {Case{"1 KiB, 1 stream", "/kib", requests, 1}, Case{"1 KiB, 64 streams", "/kib", requests, 64},
                        Case{"1 MiB, 1 stream", "/mib", requests / 20, 1},
                        Case{"1 MiB, 64 streams", "/mib", requests / 20, 64},
                        Case{"h2 1 KiB, 1 stream", "/h2/kib", requests, 1},
                        Case{"h2 1 KiB, 64 streams", "/h2/kib", requests, 64},
                        Case{"h2 1 MiB, 1 stream", "/h2/mib", requests / 20, 1},
                        Case{"h2 1 MiB, 64 streams", "/h2/mib", requests / 20, 64}}) {
    const Row r = Measure(edge, pid, c.path, c.requests, c.parallel);
    std::printf("%-28s %10.0f %10.0f %10.0f %14.1f\n", c.name, r.rps, r.p50_us, r.p99_us, r.cpu_us);
  }
  // Counts connections to the HTTP/1.1 service only, warm-up included.
  std::printf("local connections opened: %d\n", origin.Accepted());

  // Read after the cases above, so memory the agent kept from them is already in this figure.
  const long rss0 = StatusKiB(pid, "VmRSS:");
  const auto t0 = Clock::now();
  // Get holds references to the client and to the temporary path string; both last until Run
  // returns at the end of this statement.
  const std::uint64_t down = edge.Run(Get(edge.Connections().at(0)->Client(), "/gib"), 3600s);
  const double down_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto t1 = Clock::now();
  std::uint64_t up = 0;
  edge.Run([&]() -> asio::awaitable<void> {
    auto s = edge.Connections().at(0)->Client().OpenStream(Head("POST", "/up"), false);
    if (!s) co_return;
    for (std::uint64_t sent = 0; sent < kGiB; sent += kMiB.size()) {
      // Any failure on the way returns with up still 0, which the printed line then shows.
      if (co_await s->Write(asio::buffer(kMiB))) co_return;
    }
    (void)s->CloseSend();
    if (co_await s->ReadResponse()) co_return;
    std::string buf(64, '\0');
    // One small read is enough for the decimal count: 1073741824 has 10 digits.
    auto n = co_await s->Read(asio::buffer(buf));
    if (n) up = std::stoull(buf.substr(0, *n));
  }(), 3600s);
  // Includes the wait for the service's answer, so the time runs until the service has counted the
  // body, not just until the last write.
  const double up_s = std::chrono::duration<double>(Clock::now() - t1).count();
  // The rates take the transfer as the full 1024 MiB: 2 seconds give 512 MiB/s. They mean
  // something only if the byte counts beside them are complete.
  std::printf("1 GiB down: %llu bytes, %.0f MiB/s; 1 GiB up: %llu bytes at the service, %.0f MiB/s\n",
              static_cast<unsigned long long>(down), 1024 / down_s, static_cast<unsigned long long>(up),
              1024 / up_s);
  // VmHWM is the peak since the agent started, so the request cases count towards it as well as
  // the two transfers.
  std::printf("agent RSS: %ld KiB before the transfers, %ld KiB after; peak over the whole run %ld KiB\n", rss0,
              StatusKiB(pid, "VmRSS:"), StatusKiB(pid, "VmHWM:"));
  proc.Signal(SIGTERM);
  proc.Wait(30s);
  return 0;
}
