/*
 * Formats each log record as one coloured text line and writes it. NewHandler applies the settings
 * and then has Finish build the palette, after which the handler is handed out as const. Handle
 * puts together time, level, source and message, then adds the attribute text that WithAttrs
 * rendered in advance and the record's own attributes. WithAttrs and WithGroup work on copies that
 * share the writer and its mutex, so lines from related handlers do not mix.
 */
#include "framework/logging/color_handler.hpp"

#include "framework/logging/format.hpp"
#include "framework/text/text.hpp"

namespace tovik::framework::logging {
namespace {

// Attribute values ask for quoting so that a value with spaces stays one unit; the built-in fields
// in Handle pass false and are written raw.
void AppendText(std::string& buf, std::string_view s, bool quote) {
  if (quote) {
    detail::AppendMaybeQuoted(buf, s);
  } else {
    buf += s;
  }
}

// The default text form of a group value: [k=v k2=v2].
void AppendGroupText(std::string& out, std::span<const Attr> attrs);

void AppendPlainValue(std::string& out, const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kString: out += v.AsString(); break;
    case ValueKind::kGroup: AppendGroupText(out, v.AsGroup()); break;
    case ValueKind::kError: out += v.AsError() ? v.AsError().Text() : "<nil>"; break;
    default: out += "<nil>";
  }
}

// Recurses through AppendPlainValue, so a group g with a=x inside another group gives [g=[a=x]],
// and an empty group gives []. Nothing is quoted here, because AppendValue quotes the finished
// text as a whole.
void AppendGroupText(std::string& out, std::span<const Attr> attrs) {
  out += '[';
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ' ';
    out += attrs[i].key;
    out += '=';
    AppendPlainValue(out, attrs[i].value);
  }
  out += ']';
}

}  // namespace

// Leaves this style unchanged, so one base style can be extended in several ways; codes are
// emitted in the order they were added.
Style Style::With(std::string_view code) const {
  std::string codes = codes_;
  codes += code;
  return Style(std::move(codes));
}

std::string Style::Render(std::string_view text) const {
  std::string out = codes_;
  out += text;
  out += kReset;
  return out;
}

std::string Highlighter::Text(std::string_view text) const {
  if (no_color_) return std::string(text);
  return style_.Render(text);
}

// The mutex sits behind a shared pointer so that copies of the handler lock the same one before
// they write to the shared writer.
Handler::Handler(Token, std::shared_ptr<Writer> out, HandlerOptions opts)
    : opts_(std::move(opts)), w_(std::move(out)), mu_(std::make_shared<std::mutex>()) {}

std::shared_ptr<const Handler> NewHandler(std::shared_ptr<Writer> out, std::optional<HandlerOptions> opts,
                                          std::vector<Handler::Setting> settings) {
  auto h = std::make_shared<Handler>(Handler::Token{}, std::move(out), opts ? std::move(*opts) : HandlerOptions{});
  // Set before the settings run, so they see the default and may replace it; the check after the
  // loop restores it if one of them left it empty.
  h->TimeFormat = Handler::kDefaultTimeFormat;
  for (const auto& set : settings) {
    if (set) set(*h);
  }
  if (h->TimeFormat.empty()) h->TimeFormat = Handler::kDefaultTimeFormat;
  // Has to follow the settings, since one of them may change NoColor. A highlighter chosen by a
  // setting is kept, and NoColor is then not consulted here.
  if (!h->highlighter_) h->highlighter_ = Highlighter(h->NoColor);
  h->Finish();
  return h;
}

// Needs highlighter_ to be set, as it is dereferenced without a check. Building the styles once
// here spares each log call that work.
void Handler::Finish() {
  const Highlighter& hl = *highlighter_;
  palette_.faint = hl.S(kFaint);
  palette_.err_key = hl.S(kFaint).S(kRed);
  palette_.err_text = hl.S(kRed);
  palette_.debug = hl.S(kBold).S(kFaint);
  palette_.info = hl.S(kBold).S(kGreen);
  palette_.warn = hl.S(kBold).S(kYellow);
  palette_.error = hl.S(kBold).S(kRed);
}

// Asks the configured level on each call, so a minimum changed at run time applies from the next
// record. The minimum itself passes: with kWarn set, a warning is logged and an info record is
// not.
bool Handler::Enabled(const context::Context&, Level level) const {
  const Level min = opts_.Level ? opts_.Level->Level() : kInfo;
  return level.value >= min.value;
}

void Handler::AppendLevel(std::string& buf, Level level) const {
  const Highlighter* hl;
  std::string_view word;
  switch (level.value) {
    case kDebug.value: hl = &palette_.debug, word = "Debug"; break;
    case kInfo.value: hl = &palette_.info, word = "Info"; break;
    case kWarn.value: hl = &palette_.warn, word = "Warn"; break;
    case kError.value: hl = &palette_.error, word = "Error"; break;
    default: return;  // no word for levels between the names
  }
  hl->Begin(buf);
  buf += word;
  hl->End(buf);
}

void Handler::AppendTime(std::string& buf, TimePoint t) const {
  palette_.faint.Begin(buf);
  detail::AppendTimeLayout(buf, TimeFormat, t);
  palette_.faint.End(buf);
}

void Handler::AppendSource(std::string& buf, const std::source_location& loc) const {
  palette_.faint.Begin(buf);
  detail::AppendShortSource(buf, loc.file_name(), loc.line());
  palette_.faint.End(buf);
}

void Handler::AppendValue(std::string& buf, const Value& v, bool quote) const {
  switch (v.Kind()) {
    case ValueKind::kEmpty: buf += "<nil>"; break;
    case ValueKind::kString: AppendText(buf, v.AsString(), quote); break;
    case ValueKind::kInt64: detail::AppendInt(buf, v.AsInt64()); break;
    case ValueKind::kUint64: detail::AppendUint(buf, v.AsUint64()); break;
    case ValueKind::kFloat64: buf += text::FormatFloat(v.AsFloat64()); break;
    case ValueKind::kBool: buf += v.AsBool() ? "true" : "false"; break;
    case ValueKind::kDuration: AppendText(buf, text::FormatDuration(v.AsDuration()), quote); break;
    case ValueKind::kTime: AppendTime(buf, v.AsTime()); break;
    case ValueKind::kLevel: AppendLevel(buf, v.AsLevel()); break;
    case ValueKind::kSource: AppendSource(buf, v.AsSource()); break;
    case ValueKind::kError: AppendText(buf, v.AsError() ? v.AsError().Text() : "<nil>", quote); break;
    case ValueKind::kGroup: {
      // Rendered apart first, so that the spaces between members fall inside one quoted value.
      std::string s;
      AppendGroupText(s, v.AsGroup());
      AppendText(buf, s, quote);
      break;
    }
    // AppendAttr resolves values before they get here; this case serves those that ReplaceAttr
    // returns to Handle, which passes them on unresolved.
    case ValueKind::kLogValuer: AppendValue(buf, v.Resolve(), quote); break;
    case ValueKind::kAny: {
      // A value that fails to render is left out; its key stays.
      if (Result<std::string> s = v.AsAny().MarshalText()) AppendText(buf, *s, quote);
      break;
    }
  }
}

// Writes one attribute as key=value plus a space, or flattens a group by recursion. prefix and
// groups hold the same path in two forms, dotted text for the output and a list for ReplaceAttr,
// and both are back to their old content on return. A group "http" with a member code=200 comes
// out as http.code=200.
void Handler::AppendAttr(std::string& buf, Attr a, std::string& prefix, std::vector<std::string>& groups) const {
  a.value = a.value.Resolve();
  // A group is not offered to ReplaceAttr as a whole; its members are, one at a time, in the
  // recursion. The result is resolved again because the function may return a value that needs it,
  // and a returned group is flattened below.
  if (opts_.ReplaceAttr && a.value.Kind() != ValueKind::kGroup) {
    a = opts_.ReplaceAttr(groups, std::move(a));
    a.value = a.value.Resolve();
  }
  // This lets ReplaceAttr remove an attribute by returning one with neither key nor value.
  if (a.key.empty() && a.value.Kind() == ValueKind::kEmpty) return;
  if (a.value.Kind() == ValueKind::kGroup) {
    const std::size_t prefix_len = prefix.size();
    // A group without a key adds nothing to the path, so its members appear as if they belonged to
    // the enclosing level.
    if (!a.key.empty()) {
      prefix += a.key;
      prefix += '.';
      groups.push_back(a.key);
    }
    for (const Attr& member : a.value.AsGroup()) AppendAttr(buf, member, prefix, groups);
    if (!a.key.empty()) groups.pop_back();
    prefix.resize(prefix_len);
    return;
  }
  // A non-null error is written under "err" whatever its own key is, with the group path kept, as
  // in db.err=timeout. A null error falls through and prints <nil> under its own key.
  if (a.value.Kind() == ValueKind::kError && a.value.AsError()) {
    palette_.err_key.Begin(buf);
    detail::AppendMaybeQuoted(buf, prefix + "err");
    buf += '=';
    palette_.err_key.End(buf);
    palette_.err_text.Begin(buf);
    detail::AppendMaybeQuoted(buf, a.value.AsError().Text());
    palette_.err_text.End(buf);
    buf += ' ';
    return;
  }
  palette_.faint.Begin(buf);
  if (prefix.empty()) {
    detail::AppendMaybeQuoted(buf, a.key);
  } else {
    detail::AppendMaybeQuoted(buf, prefix + a.key);
  }
  buf += '=';
  palette_.faint.End(buf);
  AppendValue(buf, a.value, true);
  buf += ' ';
}

// Time, level and source follow one pattern: without ReplaceAttr they are written directly, and
// with it an empty returned key drops the field together with its space.
Err Handler::Handle(const context::Context&, const Record& r) const {
  detail::LineBuffer line;
  std::string& buf = *line;
  const ReplaceAttrFunc& rep = opts_.ReplaceAttr;
  // The built-in fields belong to no group, so ReplaceAttr gets an empty path for them even on a
  // handler made by WithGroup.
  const std::span<const std::string> no_groups;

  // A default time point counts as not set, and the field is left out.
  if (r.time != TimePoint{}) {
    if (!rep) {
      AppendTime(buf, r.time);
      buf += ' ';
    } else if (Attr a = rep(no_groups, Time("time", r.time)); !a.key.empty()) {
      if (a.value.Kind() == ValueKind::kTime) {
        AppendTime(buf, a.value.AsTime());
      } else {
        AppendValue(buf, a.value, false);
      }
      buf += ' ';
    }
  }

  if (!rep) {
    AppendLevel(buf, r.level);
    buf += ' ';
  } else if (Attr a = rep(no_groups, Attr("level", LevelValue(r.level))); !a.key.empty()) {
    AppendValue(buf, a.value, false);
    buf += ' ';
  }

  if (opts_.AddSource && r.caller.file_name()[0] != '\0') {
    if (!rep) {
      AppendSource(buf, r.caller);
      buf += ' ';
    } else if (Attr a = rep(no_groups, Attr("source", SourceValue(r.caller))); !a.key.empty()) {
      AppendValue(buf, a.value, false);
      buf += ' ';
    }
  }

  if (!rep) {
    detail::AppendMaybeQuoted(buf, r.message);
  } else if (Attr a = rep(no_groups, String("msg", r.message)); !a.key.empty()) {
    AppendValue(buf, a.value, false);
  }
  buf += ' ';

  // Already carries its colours, group prefixes and trailing space.
  buf += attrs_prefix_;

  if (!r.attrs.empty()) {
    // Working copies, since AppendAttr changes both while it descends and the handler itself must
    // stay as it is.
    std::string prefix = group_prefix_;
    std::vector<std::string> groups = groups_;
    for (const Attr& a : r.attrs) AppendAttr(buf, a, prefix, groups);
  }

  if (buf.empty()) return {};
  // Taken after formatting, so threads wait for each other just for the write and each line goes
  // out whole.
  std::lock_guard lock(*mu_);
  buf += '\n';
  return w_->Write(buf);
}

std::shared_ptr<const RecordHandler> Handler::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return shared_from_this();
  auto h2 = std::make_shared<Handler>(*this);
  std::string prefix = group_prefix_;
  std::vector<std::string> groups = groups_;
  // Rendered once with the groups open now, so a group opened later does not affect it: a=1, then
  // WithGroup("g"), then b=2 in the record gives a=1 g.b=2. ReplaceAttr also runs here and not
  // again for each record.
  for (const Attr& a : attrs) AppendAttr(h2->attrs_prefix_, a, prefix, groups);
  return h2;
}

std::shared_ptr<const RecordHandler> Handler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto h2 = std::make_shared<Handler>(*this);
  // The text and the list have to grow together: after groups g and h they are "g.h." and {g, h}.
  h2->group_prefix_ += name;
  h2->group_prefix_ += '.';
  h2->groups_.emplace_back(name);
  return h2;
}

}  // namespace tovik::framework::logging
