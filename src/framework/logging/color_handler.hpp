#pragma once

// The colour console handler: one human-readable line per record with ANSI
// escape sequences, the agent's default log format.
//
//   <faint>2024-05-01 13:04:05.123<reset> <bold><green>Info<reset> <faint>handler/rpc.cpp:123<reset>
//   registration accepted by edge <faint>service=<reset>tovik/agent <faint>agent_id=<reset>a1 ⏎
//
// A faint time, a bold coloured level word (Debug faint, Info green, Warn
// yellow, Error red; other levels leave the place empty), the faint source
// (last directory and file name, ":", line), the message, then key=value
// attributes with faint keys. An error value is written under the key "err"
// (whatever its own key) in red. Every piece ends with a blank, so a line
// ends with a blank and a newline. Keys and values are quoted (Go %q style)
// when empty or holding blanks, '"', '=' or unprintable characters; with a
// rewriter, the message never is.
//
//   auto h = logging::NewHandler(logging::Stderr(), opts);
//   auto plain = logging::NewHandler(out, opts, {[](logging::Handler& h) { h.NoColor = true; }});
//
// Colour is written whatever the output is (no terminal detection) unless
// NoColor is set. Lines are built in pooled buffers and written with one
// Write call under a lock shared by all handlers derived from one NewHandler
// result.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/logging/handler.hpp"

namespace tovik::framework::logging {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kFaint = "\x1b[2m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";

// A sequence of escape codes.
//
// Thread safety: a plain value.
class Style {
 public:
  Style() = default;
  explicit Style(std::string codes) : codes_(std::move(codes)) {}
  // This style followed by `code`.
  Style With(std::string_view code) const;
  // The style, the text and reset.
  std::string Render(std::string_view text) const;
  const std::string& Codes() const noexcept { return codes_; }

 private:
  std::string codes_;
};

// Writes coloured pieces, or plain ones when colour is off.
//
// Thread safety: a plain value.
class Highlighter {
 public:
  Highlighter() = default;
  explicit Highlighter(bool no_color, Style style = {}) : no_color_(no_color), style_(std::move(style)) {}
  // A highlighter whose style is this one followed by `code`.
  Highlighter S(std::string_view code) const { return Highlighter(no_color_, style_.With(code)); }
  // The text alone without colour; otherwise style, text, reset.
  std::string Text(std::string_view text) const;
  // Text piecewise: Begin, the text appended by the caller, End.
  void Begin(std::string& out) const {
    if (!no_color_) out += style_.Codes();
  }
  void End(std::string& out) const {
    if (!no_color_) out += kReset;
  }
  bool NoColor() const noexcept { return no_color_; }

 private:
  bool no_color_ = false;
  Style style_;
};

// The colour handler. Made by NewHandler; the public fields are settings
// for the setting functions given to NewHandler and are fixed afterwards.
//
// Thread safety: immutable once made; Handle may be called from any thread.
class Handler final : public RecordHandler, public std::enable_shared_from_this<Handler> {
  struct Token {};

 public:
  using Setting = std::function<void(Handler&)>;

  // strftime(3) pattern for times, with %L for three-digit milliseconds.
  static constexpr std::string_view kDefaultTimeFormat = "%Y-%m-%d %H:%M:%S.%L";

  // Use NewHandler.
  Handler(Token, std::shared_ptr<Writer> out, HandlerOptions opts);

  std::string TimeFormat;
  bool NoColor = false;
  // Replaces the highlighter NewHandler would make from NoColor.
  void SetHighlighter(Highlighter h) { highlighter_ = std::move(h); }

  bool Enabled(const context::Context& ctx, Level level) const override;
  Err Handle(const context::Context& ctx, const Record& record) const override;
  std::shared_ptr<const RecordHandler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const RecordHandler> WithGroup(std::string_view name) const override;

 private:
  friend std::shared_ptr<const Handler> NewHandler(std::shared_ptr<Writer>, std::optional<HandlerOptions>,
                                                   std::vector<Setting>);

  // Highlighters for each kind of piece, derived from highlighter_ once.
  struct Palette {
    Highlighter faint, err_key, err_text, debug, info, warn, error;
  };

  void Finish();
  void AppendAttr(std::string& buf, Attr a, std::string& prefix, std::vector<std::string>& groups) const;
  void AppendValue(std::string& buf, const Value& v, bool quote) const;
  void AppendLevel(std::string& buf, Level level) const;
  void AppendTime(std::string& buf, TimePoint t) const;
  void AppendSource(std::string& buf, const std::source_location& loc) const;

  HandlerOptions opts_;
  std::optional<Highlighter> highlighter_;
  std::string attrs_prefix_;
  std::string group_prefix_;
  std::vector<std::string> groups_;
  std::shared_ptr<Writer> w_;
  std::shared_ptr<std::mutex> mu_;
  Palette palette_{};
};

// A colour handler writing to `out`, with the given options (none: empty
// options, minimum level Info) and the setting functions applied in order.
std::shared_ptr<const Handler> NewHandler(std::shared_ptr<Writer> out, std::optional<HandlerOptions> opts = {},
                                          std::vector<Handler::Setting> settings = {});

}  // namespace tovik::framework::logging
