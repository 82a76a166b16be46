#pragma once

// The agent's logging facility: a process-wide structured logger with a
// level, one of three formats ("json", "text", "color") and a fixed
// `service` attribute, plus a logger carried in the request context.
//
// Start-up configures it once:
//
//   if (auto err = logging::InitLogger({logging::WithLevel(cfg.level), logging::WithFormat(cfg.format),
//                                       logging::WithAddSource(true), logging::WithServiceName("tovik/agent")}))
//     return errors::Wrap(err, "failed to initialize logger");
//
// Everything else writes records with a context, a message and attributes:
//
//   ctx = logging::WithAttrs(ctx, logging::RequestIDAttr(id), logging::String("stream_type", "tcp"));
//   logging::Debug(ctx, "stream accepted");                     // carries request_id and stream_type
//   logging::Warn(ctx, "dial failed", logging::ErrAttr(err), logging::Attr("attempt", n));
//   logging::Fatal(ctx, "service exited with error", logging::ErrAttr(err));   // exits with status 1
//
// A record carries, in order: timestamp, level, source (the caller's file and
// line, when add-source is on), message, the logger's attributes (service
// first, then those of WithAttrs calls, outermost first) and the call's own
// attributes in call order.
//
// Cost: the level check comes first; a filtered-out call costs one context
// lookup and one comparison, plus building the attribute arguments the
// caller wrote, since C++ evaluates arguments before the call. Where those
// cost something (a hex dump, a formatted header list), let the level check
// come before them too:
//
//   TOVIK_LOG(ctx, logging::kDebug, "frame received", logging::String("dump", Hex(frame)));
//   if (logging::Enabled(ctx, logging::kDebug)) { ... build and log ... }
//
// A filtered TOVIK_LOG builds nothing: no attribute, no value, no record.
// The caller's position is taken from a std::source_location captured by the
// `Message` parameter, never by walking the stack.
//
// Before InitLogger, records go to a plain logger on standard error
// ("2024/05/01 13:04:05 INFO message key=value").

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "framework/logging/color_handler.hpp"
#include "framework/logging/handler.hpp"
#include "framework/logging/record.hpp"

namespace tovik::framework::logging {

// The message of a log call, with the position of the call. Made implicitly
// from any text at the call site; the text must outlive the call only.
//
// Thread safety: a plain value.
class Message {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& text, std::source_location caller = std::source_location::current())  // NOLINT: implicit
      : text_(text), caller_(caller) {}

  std::string_view Text() const noexcept { return text_; }
  const std::source_location& Caller() const noexcept { return caller_; }

 private:
  std::string_view text_;
  std::source_location caller_;
};

class Logger;

namespace detail {
// Builds the record (time now, the caller's position) and hands it to the
// logger's handler; the level check is the caller's.
void Emit(const Logger& logger, const context::Context& ctx, Level level, const Message& msg,
          std::vector<Attr> attrs);
}  // namespace detail

// A record handler with attributes and groups of its own. Cheap to copy.
//
// Thread safety: immutable; safe for concurrent use.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const RecordHandler> handler) : handler_(std::move(handler)) {}

  const RecordHandler& GetHandler() const noexcept { return *handler_; }
  const std::shared_ptr<const RecordHandler>& HandlerPtr() const noexcept { return handler_; }

  bool Enabled(const context::Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

  // A logger whose records also carry `attrs`: With({a, b}) or With(a, b).
  Logger With(std::vector<Attr> attrs) const;
  template <class... A>
    requires(std::convertible_to<A, Attr> && ...)
  Logger With(A&&... attrs) const {
    return With(MakeAttrs(std::forward<A>(attrs)...));
  }
  // A logger whose later attributes go into the group `name`.
  Logger WithGroup(std::string_view name) const;

  // Writes one record at `level` when the handler takes that level; the
  // output's write error is ignored.
  void LogAttrs(const context::Context& ctx, Level level, const Message& msg, std::vector<Attr> attrs) const;
  template <class... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Log(const context::Context& ctx, Level level, Message msg, A&&... attrs) const {
    if (!Enabled(ctx, level)) return;
    detail::Emit(*this, ctx, level, msg, MakeAttrs(std::forward<A>(attrs)...));
  }

  template <class... A>
  static std::vector<Attr> MakeAttrs(A&&... attrs) {
    std::vector<Attr> v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::forward<A>(attrs)), ...);
    return v;
  }

 private:
  std::shared_ptr<const RecordHandler> handler_;
};

// The process default logger: the plain logger until InitLogger (or
// SetDefault) replaces it.
Logger Default();
// Replaces the process default logger atomically.
void SetDefault(Logger logger);

// A line a library component writes through the plain logger (a server's own
// error messages, say): before a logger is installed it is written as
// "date time line" on standard error; afterwards it becomes an Info record of
// the default logger with the line as message.
void WriteLibraryLine(std::string_view line);

// An output format: "json", "text" or "color".
//
// Thread safety: a plain value.
class Format {
 public:
  static constexpr std::string_view kJSON = "json";
  static constexpr std::string_view kText = "text";
  static constexpr std::string_view kColor = "color";

  Format() = default;
  explicit Format(std::string value) : value_(std::move(value)) {}
  const std::string& String() const noexcept { return value_; }
  friend bool operator==(const Format&, const Format&) = default;

  // The handler of this format: "json" the JSON-lines handler, "color" the
  // colour handler (default settings), anything else the key=value text one.
  std::shared_ptr<const RecordHandler> Handler(std::shared_ptr<Writer> out, HandlerOptions opts) const;

 private:
  std::string value_;
};

// "json", "text" or "color" in any case; anything else fails with
// "unknown format".
Result<Format> UnmarshalFormat(std::string_view text);

// The logger's settings, built by the options.
struct Config {
  std::shared_ptr<LevelVar> Level;  // none: Info
  logging::Format Format;           // empty unless set: the text format
  bool AddSource = false;
  std::string ServiceName;  // when set, every record carries service=<name>
  std::shared_ptr<Writer> Output;
};

using Option = std::function<Err(Config&)>;

// Parses a level name (see ParseLevel) into a new level holder.
Option WithLevel(std::string_view level);
// Fails with "unknown format" for anything but json, text or color.
Option WithFormat(std::string_view format);
Option WithAddSource(bool add_source);
Option WithServiceName(std::string_view name);
// Where records go; standard error unless set.
Option WithOutput(std::shared_ptr<Writer> out);

// Applies every option in order. A failing option does not stop the others;
// the error joins all failures in order (texts separated by a newline).
Result<Config> NewConfig(const std::vector<Option>& opts);
// A logger as configured by the options, or the error of NewConfig.
Result<Logger> NewLogger(const std::vector<Option>& opts);
// NewLogger, installed atomically as the process default. On error the
// default stays as it was and the error of NewLogger is returned unchanged.
Err InitLogger(const std::vector<Option>& opts);

// The rewriter every handler built here is given: at the top level "msg"
// becomes "message" and "time" becomes "timestamp"; attributes inside groups
// pass unchanged.
Attr ReplaceLogAttr(std::span<const std::string> groups, Attr attr);

// A child context carrying `logger`.
context::Context ToContext(const context::Context& ctx, Logger logger);
// The logger in the context, or the process default.
Logger FromContext(const context::Context& ctx);
// ToContext of FromContext(ctx) extended by the attributes:
//   ctx = logging::WithAttrs(ctx, {logging::RequestIDAttr(id), logging::String("stream_type", "tcp")});
context::Context WithAttrs(const context::Context& ctx, std::vector<Attr> attrs);
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
context::Context WithAttrs(const context::Context& ctx, A&&... attrs) {
  return WithAttrs(ctx, Logger::MakeAttrs(std::forward<A>(attrs)...));
}
// WithAttrs(ctx, String(key, value)) for contexts made over and over with
// one of a few values (a request's service name): each thread makes the
// logger once for a parent logger, key and value, and every context after
// carries that one.
context::Context WithStringAttr(const context::Context& ctx, std::string_view key, std::string_view value);

// The identifiers of a tracing span (W3C Trace Context sizes).
struct SpanContext {
  std::array<std::uint8_t, 16> TraceID{};
  std::array<std::uint8_t, 8> SpanID{};
};
// A child context carrying the span context, for InjectTrace.
context::Context WithSpanContext(const context::Context& ctx, SpanContext sc);
// The span context in the context, or nullptr.
const SpanContext* SpanContextFrom(const context::Context& ctx);
// Adds trace_id when the carried trace ID is not all zero, and span_id when
// the span ID is not; the context unchanged without a span.
context::Context InjectTrace(const context::Context& ctx);

// err=<the error's text>.
Attr ErrAttr(const Err& err);
Attr RequestIDAttr(std::string request_id);
// 32 lower-case hexadecimal digits.
Attr TraceIDAttr(const std::array<std::uint8_t, 16>& trace_id);
// 16 lower-case hexadecimal digits.
Attr SpanIDAttr(const std::array<std::uint8_t, 8>& span_id);

namespace detail {
// The logger of ctx, or the default; lives as long as ctx (the default ones
// are never freed).
const Logger& LoggerFor(const context::Context& ctx);
[[noreturn]] void ExitFatal();

template <class... A>
void Log(const context::Context& ctx, Level level, const Message& msg, A&&... attrs) {
  const Logger& logger = LoggerFor(ctx);
  if (!logger.Enabled(ctx, level)) return;
  Emit(logger, ctx, level, msg, Logger::MakeAttrs(std::forward<A>(attrs)...));
}
}  // namespace detail

// Whether a record at `level` written with `ctx` would reach its handler:
// one context lookup and one comparison.
inline bool Enabled(const context::Context& ctx, Level level) { return detail::LoggerFor(ctx).Enabled(ctx, level); }

// One record at the level of the function, through FromContext(ctx).
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
void Debug(const context::Context& ctx, Message msg, A&&... attrs) {
  detail::Log(ctx, kDebug, msg, std::forward<A>(attrs)...);
}
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
void Info(const context::Context& ctx, Message msg, A&&... attrs) {
  detail::Log(ctx, kInfo, msg, std::forward<A>(attrs)...);
}
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
void Warn(const context::Context& ctx, Message msg, A&&... attrs) {
  detail::Log(ctx, kWarn, msg, std::forward<A>(attrs)...);
}
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
void Error(const context::Context& ctx, Message msg, A&&... attrs) {
  detail::Log(ctx, kError, msg, std::forward<A>(attrs)...);
}
// An Error-level record, then the end of the process with status 1, also
// when the level filter dropped the record.
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
[[noreturn]] void Fatal(const context::Context& ctx, Message msg, A&&... attrs) {
  detail::Log(ctx, kError, msg, std::forward<A>(attrs)...);
  detail::ExitFatal();
}
// One record with attributes already in a vector.
void LogAttrs(const context::Context& ctx, Level level, Message msg, std::vector<Attr> attrs);

}  // namespace tovik::framework::logging

// One record at `level` through FromContext(ctx), with the level checked
// before the message and the attribute arguments are evaluated:
//   TOVIK_LOG(ctx, logging::kDebug, "headers", logging::String("list", Dump(headers)));
#define TOVIK_LOG(ctx, level, msg, ...)                                                                   \
  do {                                                                                                    \
    const ::tovik::framework::context::Context& tovik_log_ctx_ = (ctx);                                   \
    const ::tovik::framework::logging::Level tovik_log_level_ = (level);                                  \
    const ::tovik::framework::logging::Logger& tovik_log_logger_ =                                        \
        ::tovik::framework::logging::detail::LoggerFor(tovik_log_ctx_);                                   \
    if (tovik_log_logger_.Enabled(tovik_log_ctx_, tovik_log_level_)) {                                    \
      ::tovik::framework::logging::detail::Emit(                                                          \
          tovik_log_logger_, tovik_log_ctx_, tovik_log_level_, ::tovik::framework::logging::Message(msg), \
          ::tovik::framework::logging::Logger::MakeAttrs(__VA_ARGS__));                                   \
    }                                                                                                     \
  } while (0)
