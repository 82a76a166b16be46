#pragma once

// The loader's settings store: dotted keys compared without case, in three
// layers, highest first: environment, merged files, defaults.
//
//   Settings s("APP");
//   s.SetDefault("metrics.address", "localhost");
//   if (Err err = s.MergeConfigFile("/etc/x/config.yaml")) ...
//   Value all = s.AllSettings();          // what the decoder reads
//
// - Keys are lower-cased wherever they come from (defaults, file mappings at
//   every depth, list elements included); a file key with dots ("a.b: 1")
//   counts as the nested mapping it names.
// - Merging a file: mappings merge key by key; any other value (scalar,
//   list, null) replaces what was there whole. Defaults are overlaid by the
//   merged files by the same rule.
// - Environment: for every leaf key the store knows (a default or a key of
//   a merged file; a leaf is anything but a mapping), the variable
//   <PREFIX>_<KEY> with the key upper-cased and "." and "-" turned into "_"
//   replaces the value with its text; a set but empty variable counts as
//   unset. Variables for unknown keys have no effect; IgnoredEnvironment
//   names those that were set for keys a caller expects.
// - Every file is YAML whatever its name. Exceptions of the YAML library are
//   caught here and returned as errors.
//
// Thread safety: not thread-safe; one store per load, used by one thread.
// Reads the process environment (getenv) in AllSettings and Get.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/value.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::config {

// An environment variable that names an expected key but had no effect.
struct IgnoredVariable {
  std::string Name;  // "APP_METRICS_PORT"
  std::string Key;   // "metrics.port"
  friend bool operator==(const IgnoredVariable&, const IgnoredVariable&) = default;
};

class Settings {
 public:
  // No environment layer.
  Settings() = default;
  // Environment layer with variables named env_prefix + "_" + key.
  explicit Settings(std::string env_prefix) : env_prefix_(std::move(env_prefix)), env_enabled_(true) {}

  // Sets a default; "Logging.Level" and "logging.level" are the same key.
  void SetDefault(std::string_view key, Value value);

  // Parses YAML text (a mapping, or empty) and merges it into the file layer.
  Err MergeConfig(std::string_view yaml_text);
  // Reads and merges one file; errors name the path (a directory, an
  // unreadable file, a file over 16 MiB, invalid YAML).
  Err MergeConfigFile(const std::string& path);

  // The name of the environment variable of a key ("metrics.port" ->
  // "APP_METRICS_PORT"); empty without an environment layer.
  std::string EnvName(std::string_view key) const;

  // Every leaf key known from defaults and files, lower-case, sorted.
  std::vector<std::string> AllKeys() const;
  // The effective value of a key (environment, files, defaults).
  std::optional<Value> Get(std::string_view key) const;
  // The effective settings as one mapping.
  Value AllSettings() const;

  // Of `keys` (dotted, any case), those the store knows no leaf for (no
  // default, no file names them) whose variable is set and not empty, in the
  // order given. Empty without an environment layer.
  std::vector<IgnoredVariable> IgnoredEnvironment(std::span<const std::string> keys) const;

 private:
  std::string env_prefix_;
  bool env_enabled_ = false;
  Value defaults_ = Value::FromMapping({});
  Value files_ = Value::FromMapping({});
};

}  // namespace tovik::framework::config
