/*
 * Wraps calls with request IDs, debug logs, metrics and a time limit. Each factory returns a
 * Middleware that takes the method and the next Invoker and gives back an Invoker; state passes
 * inward through the context and the result comes back as an Err. Changes to the context reach
 * only inner layers, so logging has to sit inside the request-ID layer to see an ID made there.
 * Where headers matter, server versions use the incoming ones and client versions the outgoing
 * ones.
 */
#include "rpc/middleware.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "framework/logging/logger.hpp"
#include "nid/nid.hpp"
#include "rpc/error.hpp"
#include "rpc/headers.hpp"

namespace tovik::rpc {
namespace {

namespace logging = framework::logging;
using Clock = std::chrono::steady_clock;

// Prometheus metric names can't hold dots: a scope of "a.b" gives "a_b_calls_total".
std::string Underscored(std::string name) {
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// A new request ID; empty when the random source fails (the call goes on
// without one rather than failing).
std::string NewRequestID() { return nid::NewRandomUUID().value_or(std::string()); }

Middleware Logging(std::string message, bool server) {
  return [message = std::move(message), server](const std::string& method, Invoker next) -> Invoker {
    return [message, server, method, next = std::move(next)](const context::Context& ctx) -> asio::awaitable<Err> {
      const auto start = Clock::now();
      Err err = co_await next(ctx);
      // The attributes below are built only when they will be logged; otherwise the result goes
      // straight back.
      if (!logging::Enabled(ctx, logging::kDebug)) co_return err;
      std::vector<logging::Attr> attrs = {logging::String("method", method),
                                          logging::Duration("took", Clock::now() - start)};
      std::optional<std::string_view> id;
      if (server) {
        id = Header(ctx, kRequestIDHeader);
      } else if (const Headers* out = OutgoingHeaders(ctx)) {
        if (auto it = out->find(kRequestIDHeader); it != out->end()) id = it->second;
      }
      if (id) attrs.push_back(logging::String("request_id", std::string(*id)));
      if (err) attrs.push_back(logging::ErrAttr(err));
      logging::LogAttrs(ctx, logging::kDebug, message, std::move(attrs));
      co_return err;
    };
  };
}

Middleware Measuring(std::shared_ptr<const CallMetrics> metrics) {
  return [metrics = std::move(metrics)](const std::string& method, Invoker next) -> Invoker {
    // CallMetrics::New returns null when registration fails; calls then run unmeasured, with no
    // extra layer.
    if (!metrics) return next;
    return [metrics, method, next = std::move(next)](const context::Context& ctx) -> asio::awaitable<Err> {
      const auto start = Clock::now();
      Err err = co_await next(ctx);
      metrics->Observe(method, err, std::chrono::duration<double>(Clock::now() - start).count());
      co_return err;
    };
  };
}

}  // namespace

std::shared_ptr<const CallMetrics> CallMetrics::New(framework::metrics::Registry& registry, std::string_view scope) {
  const std::string base = std::string(scope);
  prometheus::Family<prometheus::Counter>* calls = nullptr;
  prometheus::Family<prometheus::Histogram>* durations = nullptr;
  std::string calls_err, duration_err;
  // Two separate tries, so one log entry can report both failures.
  try {
    calls = &prometheus::BuildCounter().Name(Underscored(base + ".calls_total")).Help("Total rpc calls")
                 .Register(registry.Families());
  } catch (const std::exception& e) {
    calls_err = e.what();
  }
  try {
    durations = &prometheus::BuildHistogram().Name(Underscored(base + ".call_duration_seconds")).Help("Rpc call latency")
                     .Register(registry.Families());
  } catch (const std::exception& e) {
    duration_err = e.what();
  }
  if (!calls || !durations) {
    logging::Error({}, "rpc metrics: failed to create instruments", logging::String("calls_err", calls_err),
                   logging::String("duration_err", duration_err));
    return nullptr;
  }
  return std::shared_ptr<const CallMetrics>(new CallMetrics(*calls, *durations));
}

void CallMetrics::Observe(const std::string& method, const Err& err, double seconds) const {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {0,   5,    10,   25,   50,   75,   100, 250,
                                                                   500, 750, 1000, 2500, 5000, 7500, 10000};
  // One time series per method and code: success counts as "ok", an error without a code as
  // "unknown". Add returns the existing series when the labels repeat.
  const std::map<std::string, std::string> labels = {{"method", method}, {"code", CodeText(CodeOf(err))}};
  calls_.Add(labels).Increment();
  durations_.Add(labels, kBuckets).Observe(seconds);
}

Middleware RequestIDServer() {
  return [](const std::string&, Invoker next) -> Invoker {
    return [next = std::move(next)](const context::Context& ctx) -> asio::awaitable<Err> {
      // Presence decides, not content: an empty ID from the caller is kept.
      if (Header(ctx, kRequestIDHeader)) co_return co_await next(ctx);
      // The new context is a temporary that lives until the co_await ends, which matters because
      // the invokers here take it by reference.
      co_return co_await next(WithIncomingHeader(ctx, std::string(kRequestIDHeader), NewRequestID()));
    };
  };
}

Middleware LogServer() { return Logging("rpc: handled call", true); }
Middleware MetricsServer(std::shared_ptr<const CallMetrics> metrics) { return Measuring(std::move(metrics)); }

Middleware DeadlineServer() {
  return [](const std::string&, Invoker next) -> Invoker {
    return [next = std::move(next)](const context::Context& ctx) -> asio::awaitable<Err> {
      auto text = Header(ctx, kTimeoutHeader);
      std::int64_t nanos = 0;
      if (text) {
        const char* end = text->data() + text->size();
        auto [ptr, ec] = std::from_chars(text->data(), end, nanos);
        // from_chars stops at the first non-digit, so "15ms" would leave 15; the whole text must
        // be a number. Text that is malformed or too large for 64 bits, like a missing header,
        // means no limit from here.
        if (ec != std::errc() || ptr != end) nanos = 0;
      }
      // Zero and negative values also add no limit, while "1500000" gives 1.5 ms.
      if (nanos < 1) co_return co_await next(ctx);
      auto [budget, release] = context::WithTimeout(ctx, co_await asio::this_coro::executor, std::chrono::nanoseconds(nanos));
      Err err = co_await next(budget);
      // Comes after the call, since the inner layers run under `budget`.
      release();
      co_return err;
    };
  };
}

Middleware RequestIDClient() {
  return [](const std::string&, Invoker next) -> Invoker {
    return [next = std::move(next)](const context::Context& ctx) -> asio::awaitable<Err> {
      const Headers* out = OutgoingHeaders(ctx);
      // Only the outgoing map is searched, so an incoming ID isn't passed on here; the call gets a
      // new one unless an outgoing ID was already set.
      if (out && out->contains(kRequestIDHeader)) co_return co_await next(ctx);
      co_return co_await next(WithHeader(ctx, std::string(kRequestIDHeader), NewRequestID()));
    };
  };
}

Middleware LogClient() { return Logging("rpc: call", false); }
Middleware MetricsClient(std::shared_ptr<const CallMetrics> metrics) { return Measuring(std::move(metrics)); }

}  // namespace tovik::rpc
