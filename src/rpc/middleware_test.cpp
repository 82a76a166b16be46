/*
 * Runs the request-ID, logging, metrics and deadline middlewares without a connection and checks
 * what they leave behind. RunChain wraps them around a last invoker that saves the context it was
 * given and returns a chosen error, so a test decides the call's outcome and can inspect the
 * headers and deadline that reached the inside. Log output goes to a memory buffer that is read
 * back as JSON, and metrics go to a registry local to the test and gathered after the calls.
 */
#include "rpc/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/logging/handler.hpp"
#include "framework/logging/logger.hpp"
#include "rpc/error.hpp"
#include "rpc/headers.hpp"
#include "tests/support/coro.hpp"

namespace tovik::rpc {
namespace {

namespace logging = framework::logging;
using namespace std::chrono_literals;

// What the last invoker saw. RunChain writes it only when the chain reaches its end, so a Seen
// reused across runs keeps its earlier values if a middleware stops the call.
struct Seen {
  context::Context ctx;
  bool called = false;
};

// Runs `middlewares` around a last invoker that remembers its context and
// returns `result`.
Err RunChain(const std::vector<Middleware>& middlewares, const context::Context& ctx, Seen& seen, Err result = {}) {
  return test::RunCoro([&]() -> asio::awaitable<Err> {
    Invoker call = Chain("/TunnelService/Heartbeat", middlewares, [&](const context::Context& c) -> asio::awaitable<Err> {
      seen = {c, true};
      co_return result;
    });
    co_return co_await call(ctx);
  });
}

// One JSON value per logged line, oldest first, so a record's index follows the order of the
// logged calls. A line that is not JSON makes parse throw.
std::vector<nlohmann::json> Records(const logging::BufferWriter& out) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(out.String());
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

TEST(MiddlewareTest, RequestIDsAreAddedOnlyWhenMissingAndLogged) {
  auto out = std::make_shared<logging::BufferWriter>();
  const auto logged = logging::ToContext(
      {}, *logging::NewLogger({logging::WithOutput(out), logging::WithLevel("debug"), logging::WithFormat("json")}));
  Seen seen;

  EXPECT_FALSE(RunChain({RequestIDServer(), LogServer()}, logged, seen));
  const std::string generated(Header(seen.ctx, kRequestIDHeader).value_or(""));
  EXPECT_EQ(generated.size(), 36u);
  // A UUID is written 8-4-4-4-12, with hyphens at indexes 8, 13, 18 and 23, so index 14 is the
  // version digit.
  EXPECT_EQ(generated[14], '4');
  EXPECT_EQ(RunChain({RequestIDServer(), LogServer()}, WithIncomingHeader(logged, "request-id", "abc"), seen,
                     NewError(Code::kNotFound, "gone")).Text(), "not_found: gone");
  EXPECT_EQ(Header(seen.ctx, kRequestIDHeader), "abc");

  EXPECT_FALSE(RunChain({RequestIDClient(), LogClient()}, WithHeader(logged, "request-id", "mine"), seen));
  EXPECT_EQ(OutgoingHeaders(seen.ctx)->at("request-id"), "mine");
  // This chain has no LogClient, so the four runs leave three records.
  EXPECT_FALSE(RunChain({RequestIDClient()}, logged, seen));
  EXPECT_EQ(OutgoingHeaders(seen.ctx)->at("request-id").size(), 36u);

  auto records = Records(*out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["message"], "rpc: handled call");
  EXPECT_EQ(records[0]["method"], "/TunnelService/Heartbeat");
  // The ID reaches the record because RequestIDServer is outside LogServer and passes its changed
  // context inward.
  EXPECT_EQ(records[0]["request_id"], generated);
  EXPECT_TRUE(records[0].contains("took"));
  EXPECT_FALSE(records[0].contains("err"));
  EXPECT_EQ(records[1]["request_id"], "abc");
  EXPECT_EQ(records[1]["err"], "not_found: gone");
  EXPECT_EQ(records[2]["message"], "rpc: call");
  EXPECT_EQ(records[2]["request_id"], "mine");
}

TEST(MiddlewareTest, TimeoutHeaderBoundsTheHandler) {
  struct Case {
    std::string timeout;
    bool bounded;
  };
  for (const Case& c : std::vector<Case>{{"1500000000", true}, {"0", false}, {"-5", false}, {"1.5s", false}, {"", false}}) {
    Seen seen;
    const auto before = context::Clock::now();
    EXPECT_FALSE(RunChain({DeadlineServer()}, WithIncomingHeader({}, "timeout", c.timeout), seen));
    ASSERT_TRUE(seen.called);
    auto deadline = seen.ctx.Deadline();
    EXPECT_EQ(deadline.has_value(), c.bounded) << c.timeout;
    if (deadline) {
      // 1500000000 ns is 1500 ms. The deadline was computed at some moment between `before` and
      // now, so these two bounds hold however slowly the test runs.
      EXPECT_GE(*deadline, before + 1500ms);
      EXPECT_LE(*deadline, context::Clock::now() + 1500ms);
    }
  }
}

TEST(MiddlewareTest, CallsAreCountedAndTimedByMethodAndCode) {
  framework::metrics::Registry registry;
  auto server = CallMetrics::New(registry, "rpc.server");
  auto client = CallMetrics::New(registry, "rpc.client");
  ASSERT_TRUE(server && client);
  EXPECT_FALSE(CallMetrics::New(registry, "rpc.server"));  // the names are taken: logged, passed through
  Seen seen;
  (void)RunChain({MetricsServer(server)}, {}, seen);
  (void)RunChain({MetricsServer(server)}, {}, seen, NewError(Code::kUnimplemented, "unknown method: /x"));
  (void)RunChain({MetricsClient(client)}, {}, seen, framework::errors::Plain("broken pipe"));
  EXPECT_TRUE(seen.called);
  (void)RunChain({MetricsServer(nullptr)}, {}, seen);  // disabled: still calls through

  auto families = registry.Gather();
  ASSERT_TRUE(families);
  std::map<std::string, double> counts;
  for (const auto& family : *families) {
    for (const auto& metric : family.metric) {
      // The key is the family name, then each label as " name=value", in the order Gather returns
      // the labels.
      std::string key = family.name;
      for (const auto& label : metric.label) key += " " + label.name + "=" + label.value;
      if (family.type == prometheus::MetricType::Counter) counts[key] = metric.counter.value;
      // The number of observations is compared, not their sum, because the measured durations vary
      // from run to run.
      if (family.type == prometheus::MetricType::Histogram) counts[key] = metric.histogram.sample_count;
    }
  }
  // Comparing the whole map also fails on a series too many: neither the refused second
  // "rpc.server" nor the run with null metrics may add to the counts. The plain "broken pipe"
  // error has no code of its own and is counted as unknown.
  const std::map<std::string, double> want = {
      {"rpc_client_call_duration_seconds code=unknown method=/TunnelService/Heartbeat", 1},
      {"rpc_client_calls_total code=unknown method=/TunnelService/Heartbeat", 1},
      {"rpc_server_call_duration_seconds code=ok method=/TunnelService/Heartbeat", 1},
      {"rpc_server_call_duration_seconds code=unimplemented method=/TunnelService/Heartbeat", 1},
      {"rpc_server_calls_total code=ok method=/TunnelService/Heartbeat", 1},
      {"rpc_server_calls_total code=unimplemented method=/TunnelService/Heartbeat", 1},
  };
  EXPECT_EQ(counts, want);
}

}  // namespace
}  // namespace tovik::rpc
