#pragma once

// The process's Prometheus registry: metric families built with the
// prometheus-cpp builders, plus collectors whose values are computed when the
// registry is gathered (scrape-time gauges, process and runtime statistics).
//
//   auto registry = std::make_shared<metrics::Registry>();
//   auto& hits = prometheus::BuildCounter().Name("hits_total").Help("Hits.")
//                    .Register(registry->Families()).Add({});
//   Err err = registry->Register(metrics::NewGaugeFunc("up", "1 when up.", [] { return 1.0; }));
//   Result<std::vector<prometheus::MetricFamily>> families = registry->Gather();
//
// Family names are unique across the registry: the builders throw
// std::invalid_argument on a name used twice (the registry is made with
// prometheus::Registry::InsertBehavior::Throw), `Register` returns an error
// for a collector reporting a name already present (an `AlreadyRegistered`
// error carrying the earlier collector when it reports exactly the same
// names), and `Gather` fails when two sources report the same family.
//
// Thread safety: every operation may be called from any thread.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/errors/err.hpp"

namespace tovik::framework::metrics {

// Register's error when an equal collector is registered already.
class AlreadyRegistered final : public errors::ErrorNode {
 public:
  explicit AlreadyRegistered(std::shared_ptr<prometheus::Collectable> existing);
  const std::shared_ptr<prometheus::Collectable>& Existing() const { return existing_; }

 private:
  std::shared_ptr<prometheus::Collectable> existing_;
};

class Registry final : public prometheus::Collectable {
 public:
  Registry();

  // Where counters, gauges and histograms are built.
  prometheus::Registry& Families() { return families_; }

  // Adds a collector that is asked for its families on every gather.
  Err Register(std::shared_ptr<prometheus::Collectable> collector);

  // Every family with at least one sample, sorted by name, each family's
  // samples sorted by label values. Fails when two sources report the same
  // family name or a collector throws.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

  // Gather, empty on failure.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  prometheus::Registry families_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;
};

// A collector of one gauge without labels whose value is `value()` at the
// moment of each gather. `value` must be safe to call from any thread.
std::shared_ptr<prometheus::Collectable> NewGaugeFunc(std::string name, std::string help,
                                                      std::function<double()> value);

}  // namespace tovik::framework::metrics
