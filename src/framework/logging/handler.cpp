/*
 * Turns records into JSON, text or plain lines and hands each line to a writer. One immutable
 * handler class serves all three forms; WithAttrs and WithGroup return changed copies, or the same
 * handler when nothing would change. State does the rendering, both for a whole line in Handle and
 * for the attributes that WithAttrs renders ahead of time. Groups stay pending until an attribute
 * is written inside them, so an empty group leaves no trace. Copies share the writer and the
 * mutex, so lines from related handlers do not mix.
 */
#include "framework/logging/handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "framework/logging/format.hpp"
#include "framework/text/text.hpp"

namespace tovik::framework::logging {
namespace {

class StderrWriter final : public Writer {
 public:
  // write may take only part of the bytes, so the loop goes on with the rest. A call interrupted
  // by a signal is repeated; another error ends the loop, and the bytes written before it stay
  // written.
  Err Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::FromCode(std::error_code(errno, std::generic_category()));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

enum class Mode { kJSON, kText, kPlain };

// The JSON, text and plain forms share everything but how keys, values and
// groups are spelled; attributes added with WithAttrs are rendered once into
// `preformatted_`, opening (in JSON) the groups that were pending then.
class CommonHandler final : public RecordHandler, public std::enable_shared_from_this<CommonHandler> {
 public:
  CommonHandler(Mode mode, HandlerOptions opts, std::shared_ptr<Writer> out)
      : mode_(mode), opts_(std::move(opts)), out_(std::move(out)), mu_(std::make_shared<std::mutex>()) {}

  bool Enabled(const context::Context&, Level level) const override {
    // The level is asked for on each call and not stored; without a level source the minimum is
    // Info.
    const Level min = opts_.Level ? opts_.Level->Level() : kInfo;
    return level.value >= min.value;
  }

  Err Handle(const context::Context& ctx, const Record& record) const override;
  std::shared_ptr<const RecordHandler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const RecordHandler> WithGroup(std::string_view name) const override;

 private:
  friend class State;

  Mode mode_;
  HandlerOptions opts_;
  // Holds rendered text without a leading separator; in JSON its groups are still open, and Handle
  // writes their closing braces.
  std::string preformatted_;
  std::string group_prefix_;         // text forms: "a.b." for the groups open in preformatted_
  std::vector<std::string> groups_;  // every group of WithGroup calls
  // Never more than groups_.size(). The groups from this index on are pending: for groups a and b
  // with attributes added only after a, it is 1.
  std::size_t open_groups_ = 0;      // how many of groups_ preformatted_ already opened
  std::shared_ptr<Writer> out_;
  // Made once by the constructor. Copying a handler copies the pointer, so all derived handlers
  // lock the same mutex.
  std::shared_ptr<std::mutex> mu_;
};

// The rendering of one line (or of one WithAttrs prefix) into a buffer.
class State {
 public:
  State(const CommonHandler& h, std::string& buf) : h_(h), json_(h.mode_ == Mode::kJSON), buf_(buf) {}

  std::string_view AttrSep() const { return json_ ? "," : " "; }

  // Keeps only a view, so the text must outlive this State; the callers pass literals.
  void SetSep(std::string_view sep) { sep_ = sep; }
  std::string_view Sep() const { return sep_; }
  void SetPrefix(std::string_view prefix) { prefix_ = prefix; }
  const std::string& Prefix() const { return prefix_; }
  // The groups the rewriter sees: those already open.
  void SetGroups(std::span<const std::string> groups) { groups_.assign(groups.begin(), groups.end()); }
  void ClearGroups() { groups_.clear(); }

  // Writes the separator that is due and leaves the next one ready. In the text forms prefix and
  // key are joined before the quoting check, so group g with key "k w" gives "g.k w" inside one
  // pair of quotes.
  void AppendKey(std::string_view key) {
    buf_ += sep_;
    if (json_) {
      AppendJSONKey(key);
      buf_ += ':';
    } else {
      if (prefix_.empty()) {
        detail::AppendMaybeQuoted(buf_, key);
      } else {
        std::string full = prefix_;
        full += key;
        detail::AppendMaybeQuoted(buf_, full);
      }
      buf_ += '=';
    }
    sep_ = AttrSep();
  }

  void AppendString(std::string_view s) {
    if (json_) {
      detail::AppendJSONString(buf_, s);
    } else {
      detail::AppendMaybeQuoted(buf_, s);
    }
  }

  void AppendTime(TimePoint t) {
    if (json_) {
      buf_ += '"';
      detail::AppendRFC3339(buf_, t, detail::Fraction::kNano);
      buf_ += '"';
    } else {
      // This form holds no blank, quote or '=', so it needs no quoting check.
      detail::AppendRFC3339(buf_, t, detail::Fraction::kMillis);
    }
  }

  void AppendSource(const std::source_location& loc) {
    if (json_) {
      buf_ += "{\"function\":";
      detail::AppendJSONString(buf_, loc.function_name());
      buf_ += ",\"file\":";
      detail::AppendJSONString(buf_, loc.file_name());
      buf_ += ",\"line\":";
      detail::AppendUint(buf_, loc.line());
      buf_ += '}';
    } else {
      // Builds path and line as one string first, so that the quoting check covers the whole
      // value.
      std::string s = loc.file_name();
      s += ':';
      detail::AppendUint(s, loc.line());
      AppendString(s);
    }
  }

  void AppendValue(const Value& v) {
    switch (v.Kind()) {
      case ValueKind::kEmpty: buf_ += json_ ? "null" : "<nil>"; break;
      case ValueKind::kString: AppendString(v.AsString()); break;
      case ValueKind::kInt64: detail::AppendInt(buf_, v.AsInt64()); break;
      case ValueKind::kUint64: detail::AppendUint(buf_, v.AsUint64()); break;
      case ValueKind::kFloat64:
        if (json_) {
          detail::AppendJSONFloat(buf_, v.AsFloat64());
        } else {
          buf_ += text::FormatFloat(v.AsFloat64());
        }
        break;
      case ValueKind::kBool: buf_ += v.AsBool() ? "true" : "false"; break;
      case ValueKind::kDuration:
        // JSON gets the bare count as a number, the text forms a readable duration.
        if (json_) {
          detail::AppendInt(buf_, v.AsDuration().count());
        } else {
          text::AppendDuration(buf_, v.AsDuration());
        }
        break;
      case ValueKind::kTime: AppendTime(v.AsTime()); break;
      case ValueKind::kLevel: AppendString(ToString(v.AsLevel())); break;
      case ValueKind::kSource: AppendSource(v.AsSource()); break;
      case ValueKind::kError:
        if (!v.AsError()) {
          buf_ += json_ ? "null" : "<nil>";
        } else {
          AppendString(v.AsError().Text());
        }
        break;
      case ValueKind::kGroup: buf_ += json_ ? "{}" : "[]"; break;  // groups are written by AppendAttr
      case ValueKind::kLogValuer: AppendValue(v.Resolve()); break;
      case ValueKind::kAny: {
        Result<std::string> text = v.AsAny().MarshalText();
        if (text) {
          AppendString(*text);
        } else {
          // A failed conversion goes into the line as the value, so the record is not lost.
          AppendString("!ERROR:" + text.error().Text());
        }
        break;
      }
    }
  }

  // Returns whether anything was written.
  bool AppendAttr(Attr a) {
    // Resolved before the kind is checked, so a value that resolves to a group is treated as one
    // and is not shown to the rewriter itself; its members are.
    a.value = a.value.Resolve();
    if (h_.opts_.ReplaceAttr && a.value.Kind() != ValueKind::kGroup) {
      a = h_.opts_.ReplaceAttr(groups_, std::move(a));
      // The rewriter may hand back another value that needs resolving.
      a.value = a.value.Resolve();
    }
    // A rewriter drops an attribute by returning an empty key with an empty value.
    if (a.key.empty() && a.value.Kind() == ValueKind::kEmpty) return false;
    if (a.value.Kind() != ValueKind::kGroup) {
      AppendKey(a.key);
      AppendValue(a.value);
      return true;
    }
    const std::span<const Attr> members = a.value.AsGroup();
    if (members.empty()) return false;
    // Remembers the buffer length and the separator, so that a group whose members all vanish can
    // be undone. Without the old separator, a first attribute after such a group would start with
    // a comma in JSON.
    const std::size_t pos = buf_.size();
    const std::string_view sep = sep_;
    // A group without a key opens nothing, so its members join the surrounding group.
    if (!a.key.empty()) OpenGroup(a.key);
    const bool wrote = AppendAttrs(members);
    if (!a.key.empty()) CloseGroup(a.key);
    if (!wrote) {
      buf_.resize(pos);
      sep_ = sep;
    }
    return wrote;
  }

  bool AppendAttrs(std::span<const Attr> attrs) {
    bool wrote = false;
    // The call has to stand on the left of ||. The other way round, the first attribute written
    // would keep the rest from being written.
    for (const Attr& a : attrs) wrote = AppendAttr(a) || wrote;
    return wrote;
  }

  void OpenGroup(std::string_view name) {
    if (json_) {
      AppendKey(name);
      buf_ += '{';
      // The first member after the brace takes no comma.
      sep_ = "";
    } else {
      prefix_ += name;
      prefix_ += '.';
    }
    groups_.emplace_back(name);
  }

  void CloseGroup(std::string_view name) {
    // Takes the same name as OpenGroup, because the text forms cut its length and the dot off the
    // prefix: closing b turns "a.b." into "a.".
    if (json_) {
      buf_ += '}';
      sep_ = AttrSep();
    } else {
      prefix_.resize(prefix_.size() - name.size() - 1);
    }
    groups_.pop_back();
  }

  // Opens the groups of WithGroup calls that no WithAttrs has opened yet.
  void OpenPendingGroups() {
    for (std::size_t i = h_.open_groups_; i < h_.groups_.size(); ++i) OpenGroup(h_.groups_[i]);
  }

  // The WithAttrs prefix, then the record's attributes inside the pending
  // groups; closes every JSON object. Groups without attributes are left out.
  void AppendNonBuiltIns(const Record& r) {
    // Example: group a, attribute x=1, then group b, with y=2 in the record. Text gives a.x=1
    // a.b.y=2. In JSON the prepared part leaves a open, the record opens b, and open is 2, so
    // three braces end the line, the last one for the record itself.
    if (!h_.preformatted_.empty()) {
      buf_ += sep_;
      buf_ += h_.preformatted_;
      sep_ = AttrSep();
      if (json_ && h_.preformatted_.back() == '{') sep_ = "";
    }
    std::size_t open = h_.open_groups_;
    if (!r.attrs.empty()) {
      // The prepared text already holds its full keys; this prefix carries its groups over to the
      // record's attributes.
      prefix_ = h_.group_prefix_;
      const std::size_t pos = buf_.size();
      const std::string_view sep = sep_;
      OpenPendingGroups();
      open = h_.groups_.size();
      if (!AppendAttrs(r.attrs)) {
        // Nothing was written, so the groups just opened are cut off again. Those opened in the
        // prepared text remain and still need their braces.
        buf_.resize(pos);
        sep_ = sep;
        open = h_.open_groups_;
      }
    }
    if (json_) {
      buf_.append(open, '}');
      buf_ += '}';
    }
  }

 private:
  void AppendJSONKey(std::string_view key) { detail::AppendJSONString(buf_, key); }

  const CommonHandler& h_;
  bool json_;
  std::string& buf_;
  std::string_view sep_;
  std::string prefix_;
  std::vector<std::string> groups_;
};

// Builds the whole line in a pooled buffer before taking the lock, so the lock covers just the
// single Write call. The time is left out when it is zero.
Err CommonHandler::Handle(const context::Context&, const Record& r) const {
  detail::LineBuffer line;
  std::string& buf = *line;
  State s(*this, buf);
  // Only the groups already open are passed on; the pending ones are added when they are opened
  // and would otherwise appear twice to the rewriter.
  const std::span<const std::string> open_groups(groups_.data(), open_groups_);
  if (mode_ == Mode::kPlain) {
    if (r.time != TimePoint{}) {
      detail::AppendPlainTime(buf, r.time);
      buf += ' ';
    }
    buf += ToString(r.level);
    buf += ' ';
    buf += r.message;
    // The message was written without a key, so the separator before the first attribute is set by
    // hand.
    s.SetSep(" ");
    s.SetGroups(open_groups);
    s.AppendNonBuiltIns(r);
  } else {
    // With a rewriter the built-in attributes go through AppendAttr, where they can be renamed or
    // dropped; without one they are written directly.
    const bool rewrite = static_cast<bool>(opts_.ReplaceAttr);
    if (mode_ == Mode::kJSON) buf += '{';
    // The built-in attributes belong to no group.
    if (r.time != TimePoint{}) {
      if (rewrite) {
        s.AppendAttr(Time("time", r.time));
      } else {
        s.AppendKey("time");
        s.AppendTime(r.time);
      }
    }
    if (rewrite) {
      s.AppendAttr(Attr("level", LevelValue(r.level)));
    } else {
      s.AppendKey("level");
      s.AppendString(ToString(r.level));
    }
    // An empty file name means that the record has no known caller.
    if (opts_.AddSource && r.caller.file_name()[0] != '\0') {
      s.AppendAttr(Attr("source", SourceValue(r.caller)));
    }
    if (rewrite) {
      s.AppendAttr(String("msg", r.message));
    } else {
      s.AppendKey("msg");
      s.AppendString(r.message);
    }
    s.SetGroups(open_groups);
    s.AppendNonBuiltIns(r);
  }
  buf += '\n';
  std::lock_guard lock(*mu_);
  return out_->Write(buf);
}

// Renders the attributes now, so that later records only copy the text. It returns the same
// handler when there is nothing to add.
std::shared_ptr<const RecordHandler> CommonHandler::WithAttrs(std::span<const Attr> attrs) const {
  bool all_empty_groups = true;
  for (const Attr& a : attrs) {
    if (a.value.Kind() != ValueKind::kGroup || !a.value.AsGroup().empty()) all_empty_groups = false;
  }
  if (all_empty_groups) return shared_from_this();
  // The copy is changed and this handler is not, so other threads may go on using it. State writes
  // straight into the copy's prepared text, behind what it already holds.
  auto h2 = std::make_shared<CommonHandler>(*this);
  State s(*h2, h2->preformatted_);
  s.SetPrefix(group_prefix_);
  s.SetGroups(std::span<const std::string>(groups_.data(), open_groups_));
  if (!h2->preformatted_.empty()) {
    s.SetSep(s.AttrSep());
    if (mode_ == Mode::kJSON && h2->preformatted_.back() == '{') s.SetSep("");
  }
  s.OpenPendingGroups();
  // Dropping the copy also drops the group openings written into it, so those groups stay pending
  // in this handler.
  if (!s.AppendAttrs(attrs)) return shared_from_this();  // every attribute was dropped
  h2->group_prefix_ = s.Prefix();
  // The pending groups are now all open in the prepared text, so Handle must not open them again.
  h2->open_groups_ = h2->groups_.size();
  return h2;
}

std::shared_ptr<const RecordHandler> CommonHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto h2 = std::make_shared<CommonHandler>(*this);
  // Only notes the name; the group is written once an attribute needs it.
  h2->groups_.emplace_back(name);
  return h2;
}

}  // namespace

std::shared_ptr<Writer> Stderr() {
  // A local static is initialised once even when several threads call first, so all callers share
  // one writer.
  static const std::shared_ptr<Writer> writer = std::make_shared<StderrWriter>();
  return writer;
}

Err BufferWriter::Write(std::string_view bytes) {
  // The writer has its own lock because String may read the data while a handler writes, and
  // String takes no handler lock.
  std::lock_guard lock(mu_);
  data_ += bytes;
  return {};
}

std::string BufferWriter::String() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released, so later writes do not touch it.
  return data_;
}

std::shared_ptr<const RecordHandler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions opts) {
  return std::make_shared<CommonHandler>(Mode::kJSON, std::move(opts), std::move(out));
}

std::shared_ptr<const RecordHandler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions opts) {
  return std::make_shared<CommonHandler>(Mode::kText, std::move(opts), std::move(out));
}

std::shared_ptr<const RecordHandler> NewPlainHandler(std::shared_ptr<Writer> out) {
  return std::make_shared<CommonHandler>(Mode::kPlain, HandlerOptions{}, std::move(out));
}

// Writes a line that has no record, with the same time form as the plain handler. It takes no
// handler's lock.
Err WritePlainLine(Writer& out, TimePoint time, std::string_view line) {
  detail::LineBuffer buf;
  detail::AppendPlainTime(*buf, time);
  *buf += ' ';
  // Removes one newline at most, since one is added below: "a\n" gives a single line, while
  // "a\n\n" keeps an empty one.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  *buf += line;
  *buf += '\n';
  return out.Write(*buf);
}

}  // namespace tovik::framework::logging
