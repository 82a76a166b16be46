#pragma once

// Standard collectors for the registry (register them with
// Registry::Register):
//
// - NewProcessCollector: the process's own statistics from /proc/self and
//   getrlimit, under the standard Prometheus names: process_cpu_seconds_total,
//   process_open_fds, process_max_fds, process_virtual_memory_bytes,
//   process_virtual_memory_max_bytes, process_resident_memory_bytes,
//   process_start_time_seconds. A value that cannot be read is left out.
// - NewRuntimeCollector: what the C++ runtime can honestly report: the number
//   of OS threads (cxx_threads) and the allocator's statistics
//   (cxx_malloc_*_bytes): jemalloc's own when the program is linked with it,
//   otherwise glibc's mallinfo2.
// - NewBuildInfoCollector: a constant gauge of 1 whose labels describe the
//   build (cxx_build_info).
//
// Thread safety: the collectors may be gathered from any thread.

#include <prometheus/collectable.h>

#include <map>
#include <memory>
#include <string>

namespace tovik::framework::metrics {

std::shared_ptr<prometheus::Collectable> NewProcessCollector();
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector();
// `labels` are added to the compiler and language-standard labels.
std::shared_ptr<prometheus::Collectable> NewBuildInfoCollector(std::map<std::string, std::string> labels);

}  // namespace tovik::framework::metrics
