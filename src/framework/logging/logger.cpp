#include "framework/logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/text/text.hpp"

namespace tovik::framework::logging {
namespace {

const context::Key<Logger> kLoggerKey;
const context::Key<SpanContext> kSpanContextKey;

// The process default. Installed loggers are kept for the life of the
// process, so a reference taken from `current` never dangles; InitLogger runs
// once, so this holds one or two loggers in practice.
struct DefaultLogger {
  // Guards `kept` and orders the writers; readers load only `current` and take no lock.
  std::mutex mu;
  // Held by pointer so that growth of the vector does not move a Logger that `current` or a caller
  // refers to.
  std::vector<std::unique_ptr<const Logger>> kept;
  std::atomic<const Logger*> current{nullptr};  // none: the plain logger
};

// Attributes whose rendering waits for the first record that passes the
// level filter: a logger made per request (With the request's service) then
// costs nothing while its records are filtered out. Only plain values wait;
// a value that is computed or rendered by its own code is taken at once, as
// the handler would.
class DeferredAttrs final : public RecordHandler {
 public:
  DeferredAttrs(std::shared_ptr<const RecordHandler> parent, std::vector<Attr> attrs)
      : parent_(std::move(parent)), attrs_(std::move(attrs)) {}

  // One attribute of the three excluded kinds sends the whole list to the handler at once. Groups
  // are excluded without looking inside, even when their members are plain.
  static bool CanWait(const std::vector<Attr>& attrs) {
    return std::ranges::all_of(attrs, [](const Attr& a) {
      const ValueKind k = a.value.Kind();
      return k != ValueKind::kGroup && k != ValueKind::kLogValuer && k != ValueKind::kAny;
    });
  }

  // Goes to the parent and not to Resolved(), so that a filtered record does not trigger the
  // rendering. The other overrides all resolve first.
  bool Enabled(const context::Context& ctx, Level level) const override { return parent_->Enabled(ctx, level); }
  Err Handle(const context::Context& ctx, const Record& record) const override {
    return Resolved().Handle(ctx, record);
  }
  std::shared_ptr<const RecordHandler> WithAttrs(std::span<const Attr> attrs) const override {
    return Resolved().WithAttrs(attrs);
  }
  std::shared_ptr<const RecordHandler> WithGroup(std::string_view name) const override {
    return Resolved().WithGroup(name);
  }

 private:
  const RecordHandler& Resolved() const {
    // Several threads may log the first record together; call_once lets one render while the
    // others wait. If the parent is itself deferred, its WithAttrs resolves that one first, so
    // With(a).With(b) still renders a before b.
    std::call_once(once_, [this] { resolved_ = parent_->WithAttrs(attrs_); });
    return *resolved_;
  }

  std::shared_ptr<const RecordHandler> parent_;
  std::vector<Attr> attrs_;
  mutable std::once_flag once_;
  // Null until `once_` has run, so read it only through Resolved().
  mutable std::shared_ptr<const RecordHandler> resolved_;
};

DefaultLogger& TheDefault() {
  static auto* d = new DefaultLogger;  // never destroyed: records may be written during exit
  return *d;
}

// Built on first use and never freed, because LoggerFor hands out references to it.
const Logger& PlainLogger() {
  static const auto* plain = new Logger(NewPlainHandler(Stderr()));
  return *plain;
}

const Logger& DefaultRef() {
  // Pairs with the release store in SetDefault: a thread that sees the new pointer also sees the
  // finished Logger behind it.
  const Logger* l = TheDefault().current.load(std::memory_order_acquire);
  return l != nullptr ? *l : PlainLogger();
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : bytes) {
    // High half first: 0x4b gives 4, then 11, which is "4b".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// The default is looked up on each call, so SetDefault affects contexts without a logger at once.
// A context that already carries one keeps it.
const Logger& LoggerFor(const context::Context& ctx) {
  if (const Logger* l = ctx.Value(kLoggerKey)) return *l;
  return DefaultRef();
}

void Emit(const Logger& logger, const context::Context& ctx, Level level, const Message& msg,
          std::vector<Attr> attrs) {
  // The message is copied because Message only views the caller's text. The time is taken here,
  // after the caller's level check, so filtered calls never read the clock.
  Record r{
      .time = std::chrono::system_clock::now(),
      .message = std::string(msg.Text()),
      .level = level,
      .caller = msg.Caller(),
      .attrs = std::move(attrs),
  };
  (void)logger.GetHandler().Handle(ctx, r);  // a failing log sink has nowhere to report to
}

void ExitFatal() {
  // _Exit need not write out buffered C streams, so they are flushed first.
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

}  // namespace detail

// An empty list returns a copy that shares the same handler, which avoids a useless layer.
Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  if (DeferredAttrs::CanWait(attrs)) return Logger(std::make_shared<DeferredAttrs>(handler_, std::move(attrs)));
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }

void Logger::LogAttrs(const context::Context& ctx, Level level, const Message& msg, std::vector<Attr> attrs) const {
  if (!Enabled(ctx, level)) return;
  detail::Emit(*this, ctx, level, msg, std::move(attrs));
}

void LogAttrs(const context::Context& ctx, Level level, Message msg, std::vector<Attr> attrs) {
  detail::LoggerFor(ctx).LogAttrs(ctx, level, msg, std::move(attrs));
}

Logger Default() { return DefaultRef(); }

void SetDefault(Logger logger) {
  DefaultLogger& d = TheDefault();
  std::lock_guard lock(d.mu);
  // Earlier loggers stay in the list because other threads may still hold references to them. The
  // new one must be stored here before `current` points at it.
  d.kept.push_back(std::make_unique<const Logger>(std::move(logger)));
  d.current.store(d.kept.back().get(), std::memory_order_release);
}

void WriteLibraryLine(std::string_view line) {
  // Read directly and not through DefaultRef, since "none installed" needs its own output form
  // here.
  const Logger* l = TheDefault().current.load(std::memory_order_acquire);
  if (l == nullptr) {
    (void)WritePlainLine(*Stderr(), std::chrono::system_clock::now(), line);
    return;
  }
  const context::Context ctx;
  if (!l->Enabled(ctx, kInfo)) return;
  // The handler ends the record with its own newline. Just one is removed, so "x\n\n" leaves "x\n"
  // as the message.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Record r{.time = std::chrono::system_clock::now(), .message = std::string(line), .level = kInfo, .caller = {}, .attrs = {}};
  (void)l->GetHandler().Handle(ctx, r);
}

// The comparison is exact: a Format built directly from "JSON" gets the text handler, as does an
// empty one. UnmarshalFormat avoids this by storing the lower-case constants.
std::shared_ptr<const RecordHandler> Format::Handler(std::shared_ptr<Writer> out, HandlerOptions opts) const {
  if (value_ == kJSON) return NewJSONHandler(std::move(out), std::move(opts));
  if (value_ == kColor) return NewHandler(std::move(out), std::move(opts));
  return NewTextHandler(std::move(out), std::move(opts));
}

Result<Format> UnmarshalFormat(std::string_view input) {
  const std::string upper = text::ToUpper(input);
  if (upper == "JSON") return Format(std::string(Format::kJSON));
  if (upper == "TEXT") return Format(std::string(Format::kText));
  if (upper == "COLOR") return Format(std::string(Format::kColor));
  return std::unexpected(errors::Plain("unknown format"));
}

Option WithLevel(std::string_view level_text) {
  // The text is copied because the option runs later, in NewConfig, when the caller's string may
  // be gone. A bad level is therefore reported there and not here, and leaves the config's level
  // as it was.
  return [level = std::string(level_text)](Config& c) -> Err {
    Result<Level> parsed = ParseLevel(level);
    if (!parsed) return parsed.error();
    c.Level = std::make_shared<LevelVar>(*parsed);
    return {};
  };
}

Option WithFormat(std::string_view format_text) {
  return [format = std::string(format_text)](Config& c) -> Err {
    Result<logging::Format> parsed = UnmarshalFormat(format);
    if (!parsed) return parsed.error();
    c.Format = *parsed;
    return {};
  };
}

Option WithAddSource(bool add_source) {
  return [add_source](Config& c) -> Err {
    c.AddSource = add_source;
    return {};
  };
}

Option WithServiceName(std::string_view service_name) {
  return [name = std::string(service_name)](Config& c) -> Err {
    c.ServiceName = name;
    return {};
  };
}

Option WithOutput(std::shared_ptr<Writer> out) {
  return [out = std::move(out)](Config& c) -> Err {
    // Copied, not moved, so the same option can be applied to more than one Config.
    c.Output = out;
    return {};
  };
}

// Options run in order, so a later one overrides an earlier one for the same setting.
Result<Config> NewConfig(const std::vector<Option>& opts) {
  Config c;
  c.Output = Stderr();
  std::vector<Err> errs;
  for (const Option& opt : opts) {
    // Calling an empty std::function would throw, so such options are skipped.
    if (!opt) continue;
    if (Err err = opt(c)) errs.push_back(std::move(err));
  }
  if (Err err = errors::Join(errs)) return std::unexpected(err);
  return c;
}

Result<Logger> NewLogger(const std::vector<Option>& opts) {
  Result<Config> config = NewConfig(opts);
  if (!config) return std::unexpected(config.error());
  Config& cfg = *config;
  HandlerOptions ho{.AddSource = cfg.AddSource, .Level = cfg.Level, .ReplaceAttr = ReplaceLogAttr};
  // WithOutput may have set a null writer; standard error takes its place.
  std::shared_ptr<Writer> out = cfg.Output ? cfg.Output : Stderr();
  Logger logger(cfg.Format.Handler(std::move(out), std::move(ho)));
  // Added before anything else, so the service comes first among the logger's attributes.
  if (!cfg.ServiceName.empty()) return logger.With(String("service", cfg.ServiceName));
  return logger;
}

Err InitLogger(const std::vector<Option>& opts) {
  Result<Logger> logger = NewLogger(opts);
  if (!logger) return logger.error();
  SetDefault(std::move(*logger));
  return {};
}

// Only the key changes, never the value. The caller's own top-level attributes named "msg" or
// "time" are renamed too.
Attr ReplaceLogAttr(std::span<const std::string> groups, Attr attr) {
  if (groups.empty()) {
    if (attr.key == "msg") {
      attr.key = "message";
    } else if (attr.key == "time") {
      attr.key = "timestamp";
    }
  }
  return attr;
}

context::Context ToContext(const context::Context& ctx, Logger logger) {
  return context::WithValue(ctx, kLoggerKey, std::move(logger));
}

Logger FromContext(const context::Context& ctx) { return detail::LoggerFor(ctx); }

// Without a logger in the context, the current default is extended and stored in the child; a
// later SetDefault no longer reaches that child.
context::Context WithAttrs(const context::Context& ctx, std::vector<Attr> attrs) {
  return ToContext(ctx, detail::LoggerFor(ctx).With(std::move(attrs)));
}

context::Context WithStringAttr(const context::Context& ctx, std::string_view key, std::string_view value) {
  struct Made {
    std::shared_ptr<const RecordHandler> parent;  // kept: its address stays its own
    std::string key;
    std::string value;
    std::shared_ptr<const Logger> logger;
  };
  // A few services, one or two parent loggers: a short list, searched in order.
  constexpr std::size_t kMaxMade = 32;
  thread_local std::vector<Made> made;
  const Logger& parent = detail::LoggerFor(ctx);
  for (const Made& m : made) {
    if (m.parent == parent.HandlerPtr() && m.value == value && m.key == key) {
      return context::WithValue(ctx, kLoggerKey, m.logger);
    }
  }
  if (made.size() >= kMaxMade) made.erase(made.begin());
  auto logger = std::make_shared<const Logger>(parent.With(String(std::string(key), std::string(value))));
  made.push_back({parent.HandlerPtr(), std::string(key), std::string(value), logger});
  return context::WithValue(ctx, kLoggerKey, std::move(logger));
}

context::Context WithSpanContext(const context::Context& ctx, SpanContext sc) {
  return context::WithValue(ctx, kSpanContextKey, sc);
}

const SpanContext* SpanContextFrom(const context::Context& ctx) { return ctx.Value(kSpanContextKey); }

// The two IDs are tested separately, so a span with only a span ID adds just span_id. The span
// context stays in the result, and a second call on it would add the attributes again.
context::Context InjectTrace(const context::Context& ctx) {
  const SpanContext* sc = SpanContextFrom(ctx);
  if (sc == nullptr) return ctx;
  context::Context out = ctx;
  if (!AllZero(sc->TraceID)) out = WithAttrs(out, TraceIDAttr(sc->TraceID));
  if (!AllZero(sc->SpanID)) out = WithAttrs(out, SpanIDAttr(sc->SpanID));
  return out;
}

Attr ErrAttr(const Err& err) { return Attr("err", ErrorValue(err)); }
Attr RequestIDAttr(std::string request_id) { return String("request_id", std::move(request_id)); }
// The digits are produced at the call, even if no record follows; the result is a plain string, so
// the attribute can wait in DeferredAttrs.
Attr TraceIDAttr(const std::array<std::uint8_t, 16>& trace_id) { return String("trace_id", Hex(trace_id)); }
Attr SpanIDAttr(const std::array<std::uint8_t, 8>& span_id) { return String("span_id", Hex(span_id)); }

}  // namespace tovik::framework::logging
