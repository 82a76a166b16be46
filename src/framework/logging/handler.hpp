#pragma once

// Record handlers: what turns a `Record` into one output line. The logger
// (logger.hpp) picks one by format; three live here:
//
//   NewJSONHandler  {"timestamp":"2024-05-01T13:04:05.123456+02:00","level":"INFO",
//                    "source":{"function":"...","file":"/src/a.cpp","line":12},
//                    "message":"hi","service":"tovik/agent","k":1}
//   NewTextHandler  timestamp=2024-05-01T13:04:05.123+02:00 level=INFO source=/src/a.cpp:12
//                    message=hi service=tovik/agent k=1
//   NewPlainHandler 2024/05/01 13:04:05 INFO hi k=1      (the default before InitLogger)
//
// and the colour console handler in color_handler.hpp. The key names above
// assume the `ReplaceLogAttr` rewriter of the logger; without a rewriter the
// JSON and text handlers write "time" and "msg".
//
// Every handler writes a record as one line with a single `Writer::Write`
// call under a lock shared by all handlers derived (WithAttrs, WithGroup)
// from the same original, so lines never interleave. Times are written in
// the local zone of the process.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "framework/logging/record.hpp"

namespace tovik::framework::logging {

// A byte sink for log lines. Write must hand the bytes on before it returns
// (no buffering of its own), so nothing is lost when Fatal ends the process.
//
// Thread safety: handlers serialise their calls to one Writer with their own
// lock; a Writer shared by unrelated handlers must be safe by itself.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Err Write(std::string_view bytes) = 0;
};

// The process's standard error (file descriptor 2); partial writes are
// completed and EINTR retried.
std::shared_ptr<Writer> Stderr();

// Collects everything written, for tests and for capturing output.
//
// Thread safety: Write and String may be called from any thread.
class BufferWriter final : public Writer {
 public:
  Err Write(std::string_view bytes) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// The attribute rewriter: called with the names of the open groups and each
// attribute (the built-in "time", "level", "source" and "msg" ones with no
// groups); returns the attribute to write. An empty key drops it.
using ReplaceAttrFunc = std::function<Attr(std::span<const std::string> groups, Attr attr)>;

// Options shared by every handler.
struct HandlerOptions {
  // Write the caller's position ("source") on every record that has one.
  bool AddSource = false;
  // The minimum level; none means Info.
  std::shared_ptr<const LevelVar> Level;
  ReplaceAttrFunc ReplaceAttr;
};

// The interface of every record handler; the logger calls Enabled before it
// builds a record and Handle with the finished record.
//
// Thread safety: implementations are immutable and safe for concurrent use.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual bool Enabled(const context::Context& ctx, Level level) const = 0;
  // Writes the record as one line; returns the output's write error.
  virtual Err Handle(const context::Context& ctx, const Record& record) const = 0;
  // A handler whose lines also carry `attrs`, rendered once, now.
  virtual std::shared_ptr<const RecordHandler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler that puts later attributes into the group `name` (no change
  // for an empty name).
  virtual std::shared_ptr<const RecordHandler> WithGroup(std::string_view name) const = 0;
};

// JSON lines: one object per record. Times RFC 3339 with up to nine
// fractional digits, durations as integer nanoseconds, errors as their text,
// NaN and infinities as the strings "NaN", "+Inf", "-Inf" (keeps every line
// valid JSON).
std::shared_ptr<const RecordHandler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions opts = {});

// key=value pairs separated by one blank. Times RFC 3339 with exactly three
// fractional digits, the source as file:line; keys and values are quoted
// (Go %q style) when empty or holding blanks, '"', '=' or unprintable
// characters.
std::shared_ptr<const RecordHandler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions opts = {});

// The plain form used before a logger is configured: local date and time
// (2024/05/01 13:04:05), the level, the unquoted message, then key=value
// attributes as in the text form. Minimum level Info; no rewriter, no source.
std::shared_ptr<const RecordHandler> NewPlainHandler(std::shared_ptr<Writer> out);

// Writes a library's own line in the plain form: local date and time, a
// blank, the line (one trailing newline dropped) and a newline.
Err WritePlainLine(Writer& out, TimePoint time, std::string_view line);

}  // namespace tovik::framework::logging
