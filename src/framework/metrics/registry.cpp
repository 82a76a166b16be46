/*
 * Merges metric families built directly in a prometheus::Registry with families computed by
 * registered collectors. Registration runs a collector once to learn its names and refuses
 * clashes; gathering runs the collectors again, then filters, sorts and checks the merged list,
 * since reported names may have changed in between. The mutex guards the collector list, and
 * gathering copies that list so collectors run outside the lock.
 */
#include "framework/metrics/registry.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace tovik::framework::metrics {
namespace {

// The ordered set makes two collectors' names comparable whatever order they report them in.
std::set<std::string> Names(const std::vector<prometheus::MetricFamily>& families) {
  std::set<std::string> names;
  for (const auto& f : families) names.insert(f.name);
  return names;
}

// Turns a collector's std::exception into an error result; anything else thrown passes through to
// the caller.
Result<std::vector<prometheus::MetricFamily>> CollectFrom(const prometheus::Collectable& c) {
  try {
    return c.Collect();
  } catch (const std::exception& e) {
    return std::unexpected(errors::Plain(fmt::format("collector failed: {}", e.what())));
  }
}

class GaugeFunc final : public prometheus::Collectable {
 public:
  GaugeFunc(std::string name, std::string help, std::function<double()> value)
      : name_(std::move(name)), help_(std::move(help)), value_(std::move(value)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Gauge, {}};
    prometheus::ClientMetric m;
    // Runs on the thread that collects, which includes the trial run inside Register.
    m.gauge.value = value_();
    family.metric.push_back(std::move(m));
    return {std::move(family)};
  }

 private:
  std::string name_;
  std::string help_;
  std::function<double()> value_;
};

}  // namespace

AlreadyRegistered::AlreadyRegistered(std::shared_ptr<prometheus::Collectable> existing)
    : ErrorNode("duplicate metrics collector registration attempted"), existing_(std::move(existing)) {}

Registry::Registry() : families_(prometheus::Registry::InsertBehavior::Throw) {}

Err Registry::Register(std::shared_ptr<prometheus::Collectable> collector) {
  if (collector == nullptr) return errors::Plain("cannot register a null metrics collector");
  // Collecting before taking the lock rejects a failing collector early.
  auto collected = CollectFrom(*collector);
  if (!collected) return collected.error();
  const std::set<std::string> names = Names(*collected);

  std::lock_guard lock(mu_);
  for (const auto& existing : collectors_) {
    // Existing collectors run with mu_ held, so a Collect that called back into Register or Gather
    // here would deadlock.
    auto other = CollectFrom(*existing);
    // Names of a collector failing right now are unknown, so it is skipped; a clash with it
    // surfaces later in Gather.
    if (!other) continue;
    const std::set<std::string> other_names = Names(*other);
    // The same pointer matches even if its names have changed. Otherwise type and full name set
    // must agree, so two collectors of one type that both report nothing are equal too.
    if (existing == collector || (other_names == names && typeid(*existing) == typeid(*collector))) {
      return Err(std::make_shared<AlreadyRegistered>(existing));
    }
    for (const auto& n : names) {
      if (other_names.contains(n)) {
        return errors::Plain(fmt::format("duplicate metrics collector registration attempted: {}", n));
      }
    }
  }
  for (const auto& n : Names(families_.Collect())) {
    if (names.contains(n)) {
      return errors::Plain(fmt::format("duplicate metrics collector registration attempted: {}", n));
    }
  }
  collectors_.push_back(std::move(collector));
  return {};
}

Result<std::vector<prometheus::MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  {
    // The copied shared_ptrs keep the collectors alive after unlocking, and a slow one does not
    // hold up Register.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<prometheus::MetricFamily> all = families_.Collect();
  for (const auto& c : collectors) {
    auto collected = CollectFrom(*c);
    if (!collected) return std::unexpected(collected.error());
    for (auto& f : *collected) all.push_back(std::move(f));
  }
  // Goes before the duplicate check, so an empty family cannot clash with a filled one of the same
  // name.
  std::erase_if(all, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].name == all[i - 1].name) {
      return std::unexpected(errors::Plain(fmt::format("metric family {} collected more than once", all[i].name)));
    }
  }
  for (auto& f : all) {
    std::stable_sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) {
      // Only label values are compared, in stored order; a sample without labels comes first, and
      // ties keep their collected order.
      return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                          [](const auto& x, const auto& y) { return x.value < y.value; });
    });
  }
  return all;
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  auto families = Gather();
  return families ? std::move(*families) : std::vector<prometheus::MetricFamily>{};
}

std::shared_ptr<prometheus::Collectable> NewGaugeFunc(std::string name, std::string help,
                                                      std::function<double()> value) {
  return std::make_shared<GaugeFunc>(std::move(name), std::move(help), std::move(value));
}

}  // namespace tovik::framework::metrics
