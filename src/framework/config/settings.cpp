/*
 * Parses YAML into trees of Value, keeps them in a file layer beside a layer of defaults, and
 * computes the effective settings on demand. Both merge calls run LoadYAML, which converts the
 * whole document through Converter, and then fold the result into files_ with MergeEntry, so a
 * failed load leaves files_ as it was. Reads copy defaults_, lay files_ over the copy and, in
 * AllSettings, put environment text over the leaves. Defaults may therefore be set before or after
 * files are merged, but among files the order counts: a later one wins.
 */
#include "framework/config/settings.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include "framework/config/decode.hpp"
#include "framework/text/text.hpp"

namespace tovik::framework::config {
namespace {

namespace errors = framework::errors;

// Guards against runaway input: a config file is small, and aliases may
// expand a short document into a huge tree (every use of an alias is a full
// copy here), in nodes or in text: a few kilobytes of nested aliases over one
// 4 KiB string would otherwise become gigabytes.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr std::size_t kMaxTextBytes = 64u << 20;  // scalars and keys, once per use
constexpr int kMaxDepth = 256;

// Returns at least one part, so callers may use back(): "" gives one empty part and "a..b" gives
// "a", "" and "b".
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    // Without a further dot, the length computed from npos is huge and substr cuts it at the end
    // of the key.
    parts.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Mappings merge key by key; anything else replaces whole.
void MergeEntry(Value::Mapping& dst, const std::string& key, Value value) {
  auto it = dst.find(key);
  // Both sides must be mappings to be combined. A null in a later file thus wipes out a whole
  // subtree, since it takes the replacing path below.
  if (it != dst.end() && it->second.IsMapping() && value.IsMapping()) {
    for (auto& [k, v] : value.Map()) MergeEntry(it->second.Map(), k, std::move(v));
    return;
  }
  dst[key] = std::move(value);
}

// Puts `value` under a dotted, lower-case key, creating (or replacing
// non-mapping) intermediate entries.
void InsertKey(Value::Mapping& root, std::string_view key, Value value, bool merge) {
  const std::vector<std::string> parts = SplitKey(key);
  Value::Mapping* m = &root;
  // Stops before the last part, which names the entry to write and not a level to descend into.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& slot = (*m)[parts[i]];
    // Covers a slot just created as null as well as an older scalar or list: after "a: 1",
    // inserting "a.b" drops the 1 and leaves a as {b: ...}.
    if (!slot.IsMapping()) slot = Value::FromMapping({});
    m = &slot.Map();
  }
  // One document may name a subtree twice, as "a.b: 1" and "a: {c: 2}"; merging keeps both b and
  // c, where assignment would lose the first.
  if (merge) {
    MergeEntry(*m, parts.back(), std::move(value));
  } else {
    (*m)[parts.back()] = std::move(value);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YAMLStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  // Leftover characters reject the text: "1.2.3" stops at its second dot, with i at 3 of 5.
  return i == s.size();
}

// The type of an untagged plain scalar, as Go's YAML reader resolves it.
Value ResolvePlain(const std::string& s) {
  // Exact spellings count, so "yes", "on" and "tRUE" stay text.
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return Value(std::numeric_limits<double>::infinity());
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return Value(-std::numeric_limits<double>::infinity());
  }
  // Words leave here before underscores are stripped and before the number parsers see them.
  if (!IsDigit(s[0]) && s[0] != '-' && s[0] != '+' && s[0] != '.') return Value(s);
  std::string plain = s;
  std::erase(plain, '_');
  // Signed comes first; the unsigned parser is the fallback for what ParseInt refuses, and the
  // float check follows both.
  if (auto i = ParseInt(plain, 0, 64)) return Value(*i);
  if (auto u = ParseUint(plain, 0, 64)) return Value(*u);
  // The grammar check is needed because from_chars would also accept forms such as "-inf", which
  // are plain text here.
  if (YAMLStyleFloat(plain)) {
    std::string_view digits = plain;
    // from_chars takes a leading minus but no leading plus.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    double f = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
    // A number out of range, such as "1e999", fails here and stays text.
    if (ec == std::errc() && end == digits.data() + digits.size()) return Value(f);
  }
  // Returns the untouched input, not the copy that lost its underscores.
  return Value(s);
}

// Its counters add up over the whole recursion, so one instance serves one document.
class Converter {
 public:
  Err Convert(const YAML::Node& node, int depth, Value& out) {
    // Counts visits, not distinct nodes, so an aliased subtree is paid for at every use.
    if (++nodes_ > kMaxNodes) return errors::Plain("yaml: document too large");
    // Bounds the recursion, and with it the stack; the root has depth 0.
    if (depth > kMaxDepth) return errors::Plain("yaml: document nested too deeply");
    // Charged before the text is copied, so an oversized expansion stops before it takes the
    // memory.
    if (node.Type() == YAML::NodeType::Scalar) TOVIK_RETURN_IF_ERROR(CountText(node.Scalar().size()));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = Value();
        return {};
      case YAML::NodeType::Scalar:
        // "!" marks a quoted or block scalar: always text.
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") {
          out = Value(node.Scalar());
        } else {
          out = ResolvePlain(node.Scalar());
          // Keeps the spelling where resolving lost it: 1_000 becomes the integer 1000 with source
          // "1_000". Strings already hold their text.
          if (!out.IsNull() && out.Kind() != ValueKind::kString) out = Value::WithSourceText(std::move(out), node.Scalar());
        }
        return {};
      case YAML::NodeType::Sequence: {
        Value::Sequence items;
        items.reserve(node.size());
        for (const YAML::Node& item : node) {
          Value v;
          TOVIK_RETURN_IF_ERROR(Convert(item, depth + 1, v));
          items.push_back(std::move(v));
        }
        out = Value::FromSequence(std::move(items));
        return {};
      }
      case YAML::NodeType::Map: {
        Value::Mapping entries;
        // Holds keys as written, so "Port" and "port" pass as different here and then meet in one
        // lower-case entry, where the later scalar wins.
        std::set<std::string> seen;
        for (const auto& entry : node) {
          const YAML::Node& k = entry.first;
          if (!k.IsScalar() && !k.IsNull()) {
            return errors::Plain(AtLine("yaml: unsupported mapping key", k));
          }
          const std::string key = k.IsNull() ? std::string() : k.Scalar();
          TOVIK_RETURN_IF_ERROR(CountText(key.size()));
          if (!seen.insert(key).second) {
            return errors::Plain(AtLine("yaml: mapping key " + text::Quote(key) + " already defined", k));
          }
          Value v;
          TOVIK_RETURN_IF_ERROR(Convert(entry.second, depth + 1, v));
          InsertKey(entries, text::ToLower(key), std::move(v), /*merge=*/true);
        }
        out = Value::FromMapping(std::move(entries));
        return {};
      }
    }
    return errors::Plain("yaml: unknown node type");
  }

 private:
  static std::string AtLine(const std::string& what, const YAML::Node& n) {
    // The library counts lines from zero.
    return what + " at line " + std::to_string(n.Mark().line + 1);
  }

  Err CountText(std::size_t n) {
    text_bytes_ += n;
    // Exactly 64 MiB still passes: a 4 KiB string may be used 16384 times, and the next use fails.
    if (text_bytes_ > kMaxTextBytes) {
      return errors::Plain("yaml: document expands to more than 64 MiB of text (aliases count once per use)");
    }
    return {};
  }

  std::size_t nodes_ = 0;
  std::size_t text_bytes_ = 0;
};

// The YAML text as a mapping (empty for an empty document).
Result<Value> LoadYAML(std::string_view yaml_text) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    Value v;
    Converter converter;
    if (Err err = converter.Convert(root, 0, v)) return std::unexpected(err);
    // An empty document merges as no entries instead of failing the mapping check below.
    if (v.IsNull()) return Value::FromMapping({});
    if (!v.IsMapping()) {
      return std::unexpected(errors::Plain("yaml: the document is a " + std::string(v.KindName()) + ", not a mapping"));
    }
    return v;
  } catch (const YAML::Exception& e) {
    // Must precede the std::exception handler, which would otherwise catch the library's errors
    // too, as they derive from it.
    return std::unexpected(errors::Plain(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(errors::Plain(std::string("yaml: ") + e.what()));
  }
}

Err SystemError(const std::string& op, const std::string& path, int code) {
  Err cause = errors::FromCode(std::error_code(code, std::system_category()));
  return errors::Annotated(op + " " + path + ": " + cause.Text(), cause);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    // On Linux a directory opens without error and fails at this call.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(SystemError("read", path, code));
    }
    if (n == 0) break;
    // Checks the bytes really read, before appending, so a file that grows meanwhile is bounded
    // too.
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(errors::Plain("read " + path + ": file larger than 16 MiB"));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void CollectLeaves(const Value::Mapping& m, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.IsMapping()) {
      // An empty mapping contributes no key, while nulls and lists count as leaves.
      CollectLeaves(v.Map(), key, out);
    } else {
      out.push_back(std::move(key));
    }
  }
}

}  // namespace

void Settings::SetDefault(std::string_view key, Value value) {
  // Without merging, a mapping set as a default replaces the earlier subtree whole.
  InsertKey(defaults_.Map(), text::ToLower(key), std::move(value), /*merge=*/false);
}

Err Settings::MergeConfig(std::string_view yaml_text) {
  auto parsed = LoadYAML(yaml_text);
  if (!parsed) return parsed.error();
  for (auto& [k, v] : parsed->Map()) MergeEntry(files_.Map(), k, std::move(v));
  return {};
}

Err Settings::MergeConfigFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  auto parsed = LoadYAML(*data);
  // Read errors already carry the path from ReadFile, so the prefix is added to parse errors
  // alone.
  if (!parsed) return errors::Prefix(path + ": ", parsed.error());
  for (auto& [k, v] : parsed->Map()) MergeEntry(files_.Map(), k, std::move(v));
  return {};
}

std::string Settings::EnvName(std::string_view key) const {
  if (!env_enabled_) return {};
  std::string name = env_prefix_.empty() ? std::string() : env_prefix_ + "_";
  name += text::ToUpper(key);
  // Runs over the prefix too, which is not upper-cased: prefix "my-app" and key "log.dry-run" give
  // "my_app_LOG_DRY_RUN". Keys "a.b" and "a-b" share one variable.
  std::replace(name.begin(), name.end(), '.', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::vector<std::string> Settings::AllKeys() const {
  Value merged = defaults_;
  // A file scalar laid over a default mapping removes the leaves below it from the known keys.
  for (const auto& [k, v] : files_.Map()) MergeEntry(merged.Map(), k, v);
  std::vector<std::string> keys;
  CollectLeaves(merged.Map(), "", keys);
  // IgnoredEnvironment's binary search needs this. Map order differs from the order of joined
  // keys: "a" comes before "a-x", yet "a.b" sorts after "a-x".
  std::sort(keys.begin(), keys.end());
  return keys;
}

Value Settings::AllSettings() const {
  Value merged = defaults_;
  for (const auto& [k, v] : files_.Map()) MergeEntry(merged.Map(), k, v);
  if (!env_enabled_) return merged;
  // Only leaves the store already knows are looked up in the environment.
  auto apply = [this](auto& self, Value::Mapping& m, const std::string& prefix) -> void {
    for (auto& [k, v] : m) {
      const std::string key = prefix.empty() ? k : prefix + "." + k;
      if (v.IsMapping()) {
        self(self, v.Map(), key);
        continue;
      }
      const char* env = std::getenv(EnvName(key).c_str());
      // The result is a string whatever kind was there, even a list; converting it is left to the
      // reader of the value.
      if (env != nullptr && *env != '\0') v = Value(std::string(env));
    }
  };
  apply(apply, merged.Map(), "");
  return merged;
}

std::vector<IgnoredVariable> Settings::IgnoredEnvironment(std::span<const std::string> keys) const {
  std::vector<IgnoredVariable> out;
  if (!env_enabled_) return out;
  const std::vector<std::string> known = AllKeys();
  for (const std::string& key : keys) {
    const std::string lower = text::ToLower(key);
    // Only leaves are known, so a key that names a mapping counts as unknown.
    if (std::binary_search(known.begin(), known.end(), lower)) continue;
    std::string name = EnvName(lower);
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') out.push_back({std::move(name), lower});
  }
  return out;
}

std::optional<Value> Settings::Get(std::string_view key) const {
  // Rebuilds the full settings on every call; for many keys, one AllSettings call is cheaper.
  const Value all = AllSettings();
  const Value* v = &all;
  for (const std::string& part : SplitKey(text::ToLower(key))) {
    v = v->Find(part);
    // Also reached when the path runs through a scalar, as Find gives nullptr for a non-mapping.
    if (v == nullptr) return std::nullopt;
  }
  // Copied because v points into the local tree. A key present with null yields a null Value, not
  // nullopt.
  return *v;
}

}  // namespace tovik::framework::config
