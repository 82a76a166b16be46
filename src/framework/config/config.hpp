#pragma once

// The generic configuration loader. It knows nothing of the agent: it is
// given the record type, directories, file names and setup functions that
// put defaults into the settings store.
//
//   auto cfg = config::Parse<MyConfig>({"/etc/my", "~/.config/my"}, {"config.yaml"},
//                                      {[](config::Settings& s) { s.SetDefault("port", 8080); }});
//   if (!cfg) return errors::Wrap(cfg.error(), "failed to parse config");
//
// Steps: a store with environment prefix "APP" and the defaults
// "Logging.Level" = "DEBUG", "Logging.Format" = "JSON"; the setup functions
// in order; then every existing path dir/file (directories in order, file
// names in order within each; paths joined and cleaned like Go's
// filepath.Join, no "~" expansion) merged into the store; then the settings
// decoded into a zero T (see decode.hpp for the record description and the
// conversions). Given `notes`, Parse also tells which environment variables
// named a field of T but were ignored (Settings::IgnoredEnvironment), so that
// the program can warn about them once its logger is set up. Errors: "error merging config file" joined (newline) with
// the cause, or "error unmarshalling config" joined with the cause.
//
// Thread safety: Parse reads the file system and the environment; call it
// from one thread at start-up.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/decode.hpp"
#include "framework/config/settings.hpp"
#include "framework/config/value.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::config {

using SetupFunc = std::function<void(Settings&)>;

inline constexpr std::string_view kEnvPrefix = "APP";

// Go's filepath.Join: the non-empty elements joined by "/" and cleaned
// ("a//b/../c" -> "a/c"); "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view file);

// What a load noticed besides the settings themselves.
struct LoadNotes {
  // Variables that name a field of the record but had no effect, because no
  // file names the field's key and it has no default.
  std::vector<IgnoredVariable> IgnoredEnv;
};

// Steps up to decoding: the effective settings mapping, or the merge error.
// With `notes`, records which of `record_keys` had their variable ignored.
Result<Value> LoadSettings(const std::vector<std::string>& dirs, const std::vector<std::string>& file_names,
                           const std::vector<SetupFunc>& setup_functions,
                           std::span<const std::string> record_keys = {}, LoadNotes* notes = nullptr);

// "error unmarshalling config" joined with the cause.
Err UnmarshalError(Err cause);

template <class T>
Result<T> Parse(const std::vector<std::string>& dirs, const std::vector<std::string>& file_names,
                const std::vector<SetupFunc>& setup_functions, LoadNotes* notes = nullptr) {
  const std::vector<std::string> keys = notes != nullptr ? FieldKeys<T>() : std::vector<std::string>();
  auto settings = LoadSettings(dirs, file_names, setup_functions, keys, notes);
  if (!settings) return std::unexpected(settings.error());
  T out{};
  if (Err err = Decode(*settings, out)) return std::unexpected(UnmarshalError(std::move(err)));
  return out;
}

}  // namespace tovik::framework::config
