/*
 * Exercises the metrics registry, the exposition formats and the standard collectors through their
 * public functions. The registry test follows one Registry through successive states, so its steps
 * depend on their order: the throwing collector is armed last because every later gather fails.
 * The exposition tests compare negotiated formats, decompress gzip output with zlib itself, and
 * match OpenMetrics text byte for byte. The collector test gathers real process figures, so it
 * checks names and lower bounds instead of exact values.
 */
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <zlib.h>

#include <set>
#include <stdexcept>

#include "framework/metrics/collectors.hpp"
#include "framework/metrics/exposition.hpp"
#include "framework/metrics/registry.hpp"

namespace tovik::framework::metrics {
namespace {

// Reduces families to their names, so a test can look names up without depending on order or
// samples.
std::set<std::string> Names(const std::vector<prometheus::MetricFamily>& families) {
  std::set<std::string> names;
  for (const auto& f : families) names.insert(f.name);
  return names;
}

// A collector that can be switched to failing. It has to start unarmed because Register collects
// from a newcomer once and refuses it if that throws.
class Throwing final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    if (armed) throw std::runtime_error("broken source");
    return {};
  }
  bool armed = false;
};

TEST(RegistryTest, ScrapeTimeValuesDuplicatesAndFailures) {
  Registry registry;
  double value = 1;
  auto gauge = NewGaugeFunc("up", "1 when up.", [&] { return value; });
  ASSERT_FALSE(registry.Register(gauge));
  // The lambda captures value by reference, so changing it after registration shows when it is
  // read: the gather below must report 0, not the 1 seen while registering.
  value = 0;
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].metric[0].gauge.value, 0);

  // The same collector, or an equal one, is reported with the earlier one.
  Err again = registry.Register(NewGaugeFunc("up", "other", [] { return 2.0; }));
  // Help text and callback differ here, yet the collectors count as equal: both have the same
  // dynamic type and report exactly the name "up". The error hands back the first gauge, not the
  // rejected one.
  ASSERT_NE(errors::As<AlreadyRegistered>(again), nullptr);
  EXPECT_EQ(errors::As<AlreadyRegistered>(again)->Existing(), gauge);
  // A name of a built family is taken too.
  prometheus::BuildCounter().Name("hits_total").Help("Hits.").Register(registry.Families()).Add({});
  // The reverse direction of the clash: a collector is refused with an error, while the builder on
  // the next line throws.
  EXPECT_TRUE(registry.Register(NewGaugeFunc("hits_total", "x", [] { return 0.0; })));
  EXPECT_THROW(prometheus::BuildCounter().Name("hits_total").Help("Hits.").Register(registry.Families()),
               std::invalid_argument);

  auto throwing = std::make_shared<Throwing>();
  ASSERT_FALSE(registry.Register(throwing));
  throwing->armed = true;
  // One failing source fails the whole gather, even though the "up" gauge still works. Collect has
  // no way to return the error, so it gives an empty list.
  auto failed = registry.Gather();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "collector failed: broken source");
  EXPECT_TRUE(registry.Collect().empty());
}

TEST(ExpositionTest, NegotiatesFormatAndGzip) {
  struct Case {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"application/openmetrics-text; version=1.0.0", Format::kOpenMetrics},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.5", Format::kText},
      {"application/openmetrics-text; version=9.9", Format::kText},
      {"application/openmetrics-text;q=0", Format::kText},
  };
  // Streaming the header into the assertion identifies the failing row. The rows cover quality
  // order, an unsupported version and q=0, which rules a range out even when it is the only one.
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;

  EXPECT_TRUE(AcceptsGzip("gzip, deflate, br"));
  EXPECT_TRUE(AcceptsGzip("deflate;q=1, GZIP;q=0.2"));
  EXPECT_FALSE(AcceptsGzip("gzip;q=0"));
  EXPECT_FALSE(AcceptsGzip("identity"));
}

TEST(ExpositionTest, GzipRoundTrips) {
  const std::string data(10000, 'x');
  auto gz = Gzip(data);
  ASSERT_TRUE(gz);
  ASSERT_GT(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib accept only a gzip wrapper, so a raw or
  // zlib-wrapped stream would fail here.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The 16 spare bytes let inflate finish in one Z_FINISH call and would also expose output longer
  // than the input; total_out then trims the buffer to what was written.
  std::string out(data.size() + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz->data());
  zs.avail_in = static_cast<uInt>(gz->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

TEST(ExpositionTest, OpenMetricsText) {
  prometheus::Registry r;
  // The expected text drops "_total" from the HELP and TYPE lines but keeps it on the sample. The
  // help string covers quote and newline escaping, the label value covers the backslash.
  prometheus::BuildCounter().Name("calls_total").Help("Calls \"made\".\nTwo lines.").Register(r)
      .Add({{"method", "a\\b"}}).Increment(3);
  auto& h = prometheus::BuildHistogram().Name("latency_seconds").Help("Latency.").Register(r)
                .Add({}, prometheus::Histogram::BucketBoundaries{0.5, 1});
  // Bucket counts are cumulative: 0.25 falls under 0.5 and so also counts under 1.0, while 2
  // reaches only +Inf, giving 1, 1, 2 and a sum of 2.25.
  h.Observe(0.25);
  h.Observe(2);
  EXPECT_EQ(EncodeOpenMetrics(r.Collect()),
            "# HELP calls Calls \\\"made\\\".\\nTwo lines.\n"
            "# TYPE calls counter\n"
            "calls_total{method=\"a\\\\b\"} 3.0\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.5\"} 1\n"
            "latency_seconds_bucket{le=\"1.0\"} 1\n"
            "latency_seconds_bucket{le=\"+Inf\"} 2\n"
            "latency_seconds_sum 2.25\n"
            "latency_seconds_count 2\n"
            "# EOF\n");
}

TEST(CollectorsTest, StandardNames) {
  Registry registry;
  ASSERT_FALSE(registry.Register(NewProcessCollector()));
  ASSERT_FALSE(registry.Register(NewRuntimeCollector()));
  ASSERT_FALSE(registry.Register(NewBuildInfoCollector({{"version", "1.0.0"}})));
  auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().Text();
  const auto names = Names(*families);
  for (const char* want :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds", "cxx_threads",
        "cxx_malloc_in_use_bytes", "cxx_build_info"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  // Indexing metric[0] relies on Gather dropping families without samples.
  for (const auto& f : *families) {
    if (f.name == "process_open_fds") {
      EXPECT_GE(f.metric[0].gauge.value, 3);  // stdin, stdout, stderr
    } else if (f.name == "cxx_threads") {
      EXPECT_GE(f.metric[0].gauge.value, 1);
    } else if (f.name == "process_resident_memory_bytes") {
      EXPECT_GT(f.metric[0].gauge.value, 0);
    }
  }
}

}  // namespace
}  // namespace tovik::framework::metrics
