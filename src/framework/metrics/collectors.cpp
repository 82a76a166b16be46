/*
 * Produces process, allocator and build figures as Prometheus metric families. The factories at
 * the end hand out collectors whose classes stay private to this file. The process and runtime
 * collectors keep no state: each Collect reads /proc, the resource limits or the allocator afresh
 * and appends what it could read, so a source that fails costs only its own metrics. The build
 * information is assembled once, in the constructor, and copied out on each Collect.
 */
#include "framework/metrics/collectors.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/metric_family.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/memory/allocator.hpp"

namespace tovik::framework::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

void AddValue(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type, double value) {
  prometheus::ClientMetric m;
  // Only the counter and gauge fields are handled; any type other than Counter is stored as a
  // gauge value, so do not pass Summary or Histogram.
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  out.push_back(MetricFamily{std::move(name), std::move(help), type, {std::move(m)}});
}

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Streams to end of file instead of asking for the size first, because files under /proc report
  // a size of 0.
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// The value of "Key:" (or "key ") at the start of a line.
std::optional<double> FieldOf(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A plain prefix test, so the key must carry its own delimiter. The first matching line
    // decides, even if its number does not parse. For "btime 1700000000" the key "btime " leaves
    // the digits; std::stod skips leading blanks and ignores text after the number.
    if (line.starts_with(key)) {
      try {
        return std::stod(line.substr(key.size()));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

double Limit(rlim_t v) {
  // No limit is reported as the largest 64-bit value, about 1.8e19, so the metric remains a finite
  // number.
  return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<std::uint64_t>::max()) : static_cast<double>(v);
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = ReadFile("/proc/self/stat")) {
      // Fields after the command name, which may itself hold spaces and
      // parentheses: the first one here is field 3 (state).
      const auto close = stat->rfind(')');
      // f[i] holds field i + 3 of the stat line: f[11] and f[12] are user and system time in
      // ticks, f[19] the start time in ticks since boot, f[20] the virtual size in bytes and f[21]
      // the resident size in pages.
      std::vector<std::string> f;
      if (close != std::string::npos) {
        std::istringstream in(stat->substr(close + 1));
        for (std::string t; in >> t;) f.push_back(t);
      }
      // f[21] is the highest index used below, hence more than 21 entries; sysconf returns -1 on
      // failure, which must not become a divisor.
      if (f.size() > 21 && ticks > 0) {
        // With 100 ticks per second, 250 user and 50 system ticks give (250 + 50) / 100 = 3
        // seconds.
        AddValue(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 MetricType::Counter, (std::stod(f[11]) + std::stod(f[12])) / ticks);
        AddValue(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                 std::stod(f[20]));
        AddValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                 std::stod(f[21]) * page);
        if (auto proc_stat = ReadFile("/proc/stat")) {
          // The start time counts from boot, so the boot time is needed to make it an epoch time:
          // btime 1700000000 plus 5000 ticks at 100 per second gives 1700000050.
          if (auto btime = FieldOf(*proc_stat, "btime ")) {
            AddValue(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                     MetricType::Gauge, *btime + std::stod(f[19]) / ticks);
          }
        }
      }
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
      double n = 0;
      while (dirent* e = readdir(dir)) {
        // Skips "." and "..". The descriptor that opendir itself holds is still counted, which is
        // why 1 is subtracted below: five open files show up as six entries.
        if (e->d_name[0] != '.') ++n;
      }
      closedir(dir);
      AddValue(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n - 1);  // not ours
    }
    rlimit lim{};
    // The soft limit, rlim_cur, is the one reported here and for the address space, since it is
    // the one the kernel enforces.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      AddValue(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
               Limit(lim.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &lim) == 0) {
      AddValue(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
               MetricType::Gauge, Limit(lim.rlim_cur));
    }
    return out;
  }
};

// What the allocator reports; a figure it has no notion of stays empty and
// is left out.
struct MallocFigures {
  std::optional<double> arena, mmap, in_use, free, releasable;
};

void AddMallocValues(std::vector<MetricFamily>& out, const MallocFigures& f) {
  const auto add = [&](const char* name, const char* help, const std::optional<double>& v) {
    // An empty optional adds no family at all, so a missing figure cannot be mistaken for a
    // measured 0.
    if (v) AddValue(out, name, help, MetricType::Gauge, *v);
  };
  add("cxx_malloc_arena_bytes", "Bytes obtained by the allocator from the system outside mmap.", f.arena);
  add("cxx_malloc_mmap_bytes", "Bytes held by the allocator in mmap-ed regions.", f.mmap);
  add("cxx_malloc_in_use_bytes", "Bytes in allocations in use.", f.in_use);
  add("cxx_malloc_free_bytes", "Bytes in free chunks held by the allocator.", f.free);
  add("cxx_malloc_releasable_bytes", "Bytes at the top of the heap that could be returned to the system.",
      f.releasable);
}

// jemalloc maps all its memory; it has no heap outside mmap and no top of
// the heap, so those two figures stay empty.
std::optional<MallocFigures> JemallocFigures() {
  // All or nothing: if any call fails the result is empty and the caller falls back to mallinfo2,
  // so one gathering does not mix figures of two allocators.
  const memory::MallctlFn ctl = memory::Mallctl();
  if (ctl == nullptr) return std::nullopt;
  std::uint64_t epoch = 1;  // statistics are refreshed when the epoch moves
  std::size_t len = sizeof(epoch);
  // Must come before the stats reads, which otherwise return the numbers cached at the last
  // refresh.
  if (ctl("epoch", &epoch, &len, &epoch, len) != 0) return std::nullopt;
  std::size_t allocated = 0, active = 0, mapped = 0;
  for (auto [name, value] : {std::pair{"stats.allocated", &allocated}, std::pair{"stats.active", &active},
                             std::pair{"stats.mapped", &mapped}}) {
    // len is both input and output of the call, so it is set again for each read.
    len = sizeof(*value);
    if (ctl(name, value, &len, nullptr, 0) != 0) return std::nullopt;
  }
  // Free is active minus allocated: 10 MiB active with 8 MiB allocated gives 2 MiB. The operands
  // are unsigned, so std::min turns an allocated figure above active into 0 instead of a huge
  // wrapped number. The mapped figure includes the active pages, so these values overlap and
  // should not be summed.
  return MallocFigures{.arena = std::nullopt,
                       .mmap = static_cast<double>(mapped),
                       .in_use = static_cast<double>(allocated),
                       .free = static_cast<double>(active - std::min(active, allocated)),
                       .releasable = std::nullopt};
}

MallocFigures MallinfoFigures() {
  // mallinfo2 has size_t fields; the older mallinfo uses int, which cannot hold figures of 2 GiB
  // and more.
  const struct mallinfo2 mi = mallinfo2();
  return {.arena = static_cast<double>(mi.arena),
          .mmap = static_cast<double>(mi.hblkhd),
          .in_use = static_cast<double>(mi.uordblks),
          .free = static_cast<double>(mi.fordblks),
          .releasable = static_cast<double>(mi.keepcost)};
}

class RuntimeCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    if (auto status = ReadFile("/proc/self/status")) {
      if (auto threads = FieldOf(*status, "Threads:")) {
        AddValue(out, "cxx_threads", "Number of OS threads in the process.", MetricType::Gauge, *threads);
      }
    }
    const std::optional<MallocFigures> jemalloc = JemallocFigures();
    AddMallocValues(out, jemalloc ? *jemalloc : MallinfoFigures());
    return out;
  }
};

class BuildInfoCollector final : public prometheus::Collectable {
 public:
  explicit BuildInfoCollector(std::map<std::string, std::string> labels) {
    // emplace does not overwrite, so a caller's own "compiler" or "cxx_standard" label wins over
    // the built-in one. The map also puts the labels in name order.
    labels.emplace("compiler", __VERSION__);
    labels.emplace("cxx_standard", std::to_string(__cplusplus));
    prometheus::ClientMetric m;
    for (auto& [k, v] : labels) m.label.push_back({k, v});
    m.gauge.value = 1;
    family_ = MetricFamily{"cxx_build_info", "Build information about the main binary.", MetricType::Gauge, {m}};
  }
  std::vector<MetricFamily> Collect() const override { return {family_}; }

 private:
  MetricFamily family_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }
std::shared_ptr<prometheus::Collectable> NewBuildInfoCollector(std::map<std::string, std::string> labels) {
  return std::make_shared<BuildInfoCollector>(std::move(labels));
}

}  // namespace tovik::framework::metrics
