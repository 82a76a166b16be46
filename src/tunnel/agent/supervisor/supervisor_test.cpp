/*
 * Exercises the reconnect loops first without a network, then against a TLS edge in the same
 * process. The offline tests swap in a connector that fails or hangs and a back-off that records
 * its bounds and parks the loops at a known point, so exact counts can be checked without real
 * delays. The edge tests drive registration and held streams through request paths. Results are
 * read from the captured JSON logs, the metrics and the supervisor's own count.
 */
#include "tunnel/agent/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "framework/metrics/registry.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/test_edge.hpp"

namespace tovik::tunnel::agent::supervisor {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A connector that never reaches an edge: each Connect fails at once, or
// waits until its context ends when `hang` is set.
class UnreachableConnector final : public connector::Connector {
 public:
  explicit UnreachableConnector(bool hang) : hang_(hang) {}
  asio::awaitable<Result<connector::ConnectionPtr>> Connect(const context::Context& ctx,
                                                            asio::any_io_executor) override {
    // Counted before the wait, so a test can tell that a dial is in progress.
    dialing_.fetch_add(1);
    // The attempt's context ends with the shutdown. The error returned afterwards is dropped by
    // the loop, which checks for the shutdown first.
    if (hang_) co_await async::Done(ctx);
    co_return std::unexpected(errors::Wrap(errors::Plain("connection refused"), "failed to dial"));
  }
  int Dialing() const { return dialing_.load(); }

 private:
  bool hang_;
  std::atomic<int> dialing_{0};
};

// Sends the default logger to a buffer for the length of a test and replaces it again at the end,
// so later code doesn't log into this fixture's buffer.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    logging::SetDefault(*logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                             logging::WithFormat("json")}));
  }
  ~SupervisorTest() override { logging::SetDefault(*logging::NewLogger({})); }

  int Count(const std::string& needle) const {
    const std::string logs = logs_->String();
    int n = 0;
    for (auto p = logs.find(needle); p != std::string::npos; p = logs.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  std::shared_ptr<agentmetrics::Metrics> metrics_ = agentmetrics::New(std::make_shared<framework::metrics::Registry>());
  // With two workers, three slots have to share: slots 0 and 2 run on worker 0, slot 1 on worker
  // 1.
  async::Runtime runtime_{2};
};

// The bounds drawn from record the back-off; the sleep returns at once
// until `waits` delays have passed, then waits for the shutdown.
// `parked` is set once `slots` loops wait that way.
struct RecordedBackoff {
  std::mutex mu;
  std::vector<nanoseconds> bounds;
  int waits = 0;
  int parks = 0;
  std::promise<void> parked;

  // `passing` is a total over all slots, not a number for each. The functions keep a pointer to
  // this object, so it must outlive the supervisor; the tests declare it first for that reason.
  Backoff Make(int passing, int slots = 1) {
    return {
        .Draw =
            [this](nanoseconds bound) {
              std::lock_guard lock(mu);
              bounds.push_back(bound);
              // The largest delay the bound allows. The replaced Sleep ignores it.
              return bound - 1ns;
            },
        .Sleep = [this, passing, slots](const context::Context& ctx, nanoseconds) -> asio::awaitable<bool> {
          {
            std::lock_guard lock(mu);
            if (++waits <= passing) co_return true;
            // Equality makes the promise fire once; setting it a second time would throw.
            if (++parks == slots) parked.set_value();
          }
          // Waits outside the block above, so the mutex isn't held while the coroutine is
          // suspended.
          co_await async::Done(ctx);
          co_return false;
        },
    };
  }
};

TEST_F(SupervisorTest, FailedDialsBackOffDoublingToTheCapAndShutdownLeavesTheWaitAtOnce) {
  auto connector = std::make_shared<UnreachableConnector>(false);
  RecordedBackoff backoff;
  // Eleven waits pass and the twelfth parks, which gives twelve dials, each followed by one draw.
  auto sup = supervisor::New({}, connector, nullptr, metrics_, 1, runtime_, backoff.Make(11));
  sup->Run();
  ASSERT_EQ(backoff.parked.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sup->IsReady());
  sup->Shutdown({}, 1s);

  // Doubling from 1 s reaches 256 s at the ninth draw; 512 s is then cut to 300 s for the last
  // three.
  const std::vector<nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  EXPECT_EQ(backoff.bounds, want);
  EXPECT_EQ(connector->Dialing(), 12);
  EXPECT_EQ(Count("\"message\":\"connection failed\""), 12);
  // Outermost message first: Attempt's wrap, the connector's wrap, then the cause. In the raw
  // string `\n` is a backslash and an n, as JSON escapes a line break.
  EXPECT_EQ(Count(R"("err":"failed to connect\nfailed to dial\nconnection refused")"), 12);
  EXPECT_EQ(Count("\"message\":\"reconnecting\""), 12);
  EXPECT_EQ(metrics_->RegisterFail.Value(), 12);
  EXPECT_EQ(metrics_->Reconnects.Value(), 11);  // the twelfth wait was cut short
  EXPECT_EQ(Count("shutdown grace elapsed"), 0);
}

TEST_F(SupervisorTest, ThreeSlotsRetryOnTheirOwnAndStayNotReady) {
  auto connector = std::make_shared<UnreachableConnector>(false);
  RecordedBackoff backoff;
  // Six waits pass in total, shared among the slots in whatever order they run, and then each of
  // the three parks once.
  auto sup = supervisor::New({}, connector, nullptr, metrics_, 3, runtime_, backoff.Make(6, 3));
  sup->Run();
  ASSERT_EQ(backoff.parked.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sup->IsReady());
  EXPECT_EQ(sup->ActiveConnections(), 0);
  sup->Kill();
  EXPECT_EQ(Count("\"message\":\"opening edge connections\",\"count\":3"), 1);
  // Each slot climbs a sequence of its own from 1 s.
  std::lock_guard lock(backoff.mu);
  // Six passed waits and three parked ones make nine draws, however the slots share them.
  EXPECT_EQ(backoff.bounds.size(), 9u);
  // No connection registers, so no back-off starts over and 1 s appears once for each slot.
  EXPECT_EQ(std::count(backoff.bounds.begin(), backoff.bounds.end(), 1s), 3);
  EXPECT_EQ(Count("\"message\":\"connection failed\""), 9);
}

TEST_F(SupervisorTest, ShutdownDuringADialAbortsItWithoutARecordAndTwiceIsHarmless) {
  auto connector = std::make_shared<UnreachableConnector>(true);
  auto sup = supervisor::New({}, connector, nullptr, metrics_, 2, runtime_);
  sup->Run();
  while (connector->Dialing() < 2) std::this_thread::yield();
  // Cancelling ends both hanging dials, and the loops leave before they log or count the error.
  sup->Shutdown({}, 10s);
  // No loop is running any more, so this returns without using its grace.
  sup->Shutdown({}, 10s);
  EXPECT_EQ(Count("connection failed"), 0);
  EXPECT_EQ(Count("reconnecting"), 0);
  EXPECT_EQ(metrics_->RegisterFail.Value(), 0);
  EXPECT_EQ(metrics_->Reconnects.Value(), 0);
}

TEST_F(SupervisorTest, ContextValuesReachDescendantsAndNotifyWithoutACallbackIsHarmless) {
  NotifyRegistered({});
  EXPECT_EQ(GracefulShutdown({}), nullptr);
  auto [signal, fire] = context::WithCancel({});
  int calls = 0;
  auto ctx = WithGracefulShutdown(WithRegistrationNotify({}, [&] { ++calls; }), signal);
  auto [child, cancel] = context::WithCancel(ctx);
  // The lookup passes through the cancellable child and the graceful signal to reach the callback.
  NotifyRegistered(child);
  EXPECT_EQ(calls, 1);
  ASSERT_NE(GracefulShutdown(child), nullptr);
  EXPECT_FALSE(GracefulShutdown(child)->IsDone());
  fire();
  // The signal is carried as a value, not as a parent, so it ends here although `child` has not
  // been cancelled.
  EXPECT_TRUE(GracefulShutdown(child)->IsDone());
  cancel();
}

// A real TLS edge in this process; the supervisor dials it with the real
// connector. Streams on "/register" report their connection as registered;
// streams on "/hold" stay open until their request context ends.
class SupervisorEdgeTest : public SupervisorTest {
 protected:
  net::h2::Handler Handler() {
    return [this](net::h2::ResponseWriter&, net::h2::Request& r) -> asio::awaitable<Err> {
      if (r.Path() == "/register") NotifyRegistered(r.Context());
      if (r.Path() == "/hold") {
        // Raised before the wait, so a test can be sure that the stream is held before it shuts
        // down.
        held_.fetch_add(1);
        co_await async::Done(r.Context());
        released_.fetch_add(1);
      }
      co_return Err{};
    };
  }
  // One stream from the edge on connection `i`; its status.
  int Fetch(const test::EdgeConnPtr& conn, const std::string& path) {
    return edge_
        .Run([&]() -> asio::awaitable<net::h2::testing::Response> {
          co_return co_await net::h2::testing::Fetch(conn->Client(), net::h2::testing::Get(path));
        }())
        .status;
  }

  // Declared before `connector_`, whose initializer needs the edge's address.
  test::TestEdge edge_;
  connector::ConnectorPtr connector_ = connector::New({.ServerAddr = edge_.Addr(), .InsecureSkipVerify = true});
  std::atomic<int> held_{0};
  std::atomic<int> released_{0};
};

TEST_F(SupervisorEdgeTest, RegisteredConnectionsAreCountedOnceWhileServedAndADroppedOneRedials) {
  auto sup = supervisor::New({}, connector_, Handler(), metrics_, 3, runtime_);
  sup->Run();
  ASSERT_TRUE(edge_.WaitConnections(3));
  auto conns = edge_.Connections();
  EXPECT_EQ(Fetch(conns[0], "/register"), 200);
  EXPECT_EQ(Fetch(conns[0], "/register"), 200);  // a second report counts nothing
  EXPECT_EQ(Fetch(conns[1], "/register"), 200);
  // No polling is needed: the handler reports before it returns, and so before the responses
  // fetched above are complete.
  EXPECT_EQ(sup->ActiveConnections(), 2);
  EXPECT_TRUE(sup->IsReady());

  conns[0]->Close();
  EXPECT_TRUE(net::h2::testing::Eventually([&] { return sup->ActiveConnections() == 1; }));
  // Three first connections and one redial make four accepted. The redial waits a real delay of
  // under 1 s, hence the polling.
  EXPECT_TRUE(net::h2::testing::Eventually([&] { return edge_.Accepted() == 4 && edge_.OpenConnections() == 3; }));
  EXPECT_EQ(Count(R"("message":"registered connection closed, will reconnect")"), 1);
  // Success is counted when a registered connection ends, so the second one, still being served,
  // adds nothing yet.
  EXPECT_EQ(metrics_->RegisterSuccess.Value(), 1);
  EXPECT_EQ(metrics_->Reconnects.Value(), 1);

  sup->Shutdown({}, 10s);
  EXPECT_EQ(sup->ActiveConnections(), 0);
  EXPECT_FALSE(sup->IsReady());
  EXPECT_EQ(Count("shutdown grace elapsed"), 0);
  // The connections that never registered end here too, but the loops stop before recording them.
  EXPECT_EQ(Count("connection closed before registering"), 0);  // shutdown counts nothing
}

TEST_F(SupervisorEdgeTest, ShutdownDropsAStreamStillOpenAfterTheGrace) {
  auto sup = supervisor::New({}, connector_, Handler(), metrics_, 1, runtime_);
  sup->Run();
  ASSERT_TRUE(edge_.WaitConnections(1));
  auto conn = edge_.Connections().at(0);
  // Kept in an optional so that it can be destroyed on the edge's loop, where it was opened.
  std::optional<net::h2::ClientStream> stream;
  edge_.Run([&]() -> asio::awaitable<void> {
    auto s = conn->OpenStream(net::h2::testing::Get("/hold"), true);
    if (s) stream.emplace(std::move(*s));
    co_return;
  }());
  ASSERT_TRUE(net::h2::testing::Eventually([&] { return held_.load() == 1; }));

  // The graceful signal doesn't end the request context, so the held stream outlasts the 200 ms.
  // The hard close then cancels that context and releases the handler.
  sup->Shutdown({}, 200ms);
  EXPECT_EQ(released_.load(), 1);
  EXPECT_EQ(Count(R"("level":"WARN","message":"shutdown grace elapsed, dropping connection with streams in flight")"), 1);
  EXPECT_TRUE(net::h2::testing::Eventually([&] { return edge_.OpenConnections() == 0; }));
  edge_.Run([&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  }());
}

}  // namespace
}  // namespace tovik::tunnel::agent::supervisor
