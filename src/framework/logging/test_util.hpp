#pragma once

// Helpers for this module's tests: a fixed record time, records, the
// agent's handler options and a scoped process time zone.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "framework/logging/handler.hpp"
#include "framework/logging/logger.hpp"

namespace tovik::framework::logging::testing {

// Sets the process time zone (times are written in local time) for a scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// 2024-05-01 13:04:05.123456789 UTC
inline const TimePoint kTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
    std::chrono::seconds(1714568645) + std::chrono::nanoseconds(123456789)));

inline Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs = {}, TimePoint t = kTime) {
  Record r;
  r.time = t;
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

// What the logger gives its handlers, with a fixed minimum level.
inline HandlerOptions AgentOptions(Level min = kDebug) {
  return HandlerOptions{.AddSource = false, .Level = std::make_shared<LevelVar>(min), .ReplaceAttr = ReplaceLogAttr};
}

}  // namespace tovik::framework::logging::testing
