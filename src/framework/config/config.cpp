/*
 * Loads the settings in layers, each able to override the one before: built-in defaults, setup
 * functions, then files. LoadSettings builds each candidate path with JoinPath, which relies on
 * Clean, and merges what exists into one local store. The mapping it returns goes to Parse in the
 * header, which decodes it and passes any failure through UnmarshalError.
 */
#include "framework/config/config.hpp"

#include <sys/stat.h>

namespace tovik::framework::config {
namespace {

namespace errors = framework::errors;

// Go's path.Clean: shortest equivalent path by purely lexical processing.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  // Length of the part of out that ".." may not remove: the root slash or leading ".." elements.
  // In "../x/../../f" the first ".." sets it to 2, the second removes "x" and the third is kept,
  // giving "../../f".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the separator before the removed element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Elements can cancel out completely: "a/.." leaves out empty and yields ".".
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty() && file.empty()) return {};
  if (dir.empty()) return Clean(file);
  if (file.empty()) return Clean(dir);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return Clean(joined);
}

Result<Value> LoadSettings(const std::vector<std::string>& dirs, const std::vector<std::string>& file_names,
                           const std::vector<SetupFunc>& setup_functions, std::span<const std::string> record_keys,
                           LoadNotes* notes) {
  Settings settings{std::string(kEnvPrefix)};
  settings.SetDefault("Logging.Level", "DEBUG");
  settings.SetDefault("Logging.Format", "JSON");
  for (const SetupFunc& setup : setup_functions) {
    if (setup) setup(settings);
  }
  for (const std::string& dir : dirs) {
    for (const std::string& name : file_names) {
      const std::string path = JoinPath(dir, name);
      struct stat st {};
      // A directory at this path passes the check too, and then fails in the merge.
      if (::stat(path.c_str(), &st) != 0) continue;  // absent: skipped in silence
      if (Err err = settings.MergeConfigFile(path)) {
        return std::unexpected(errors::Join({errors::Plain("error merging config file"), err}));
      }
    }
  }
  // Runs after the last merge, because a key from any file or default gives its variable effect.
  if (notes != nullptr) notes->IgnoredEnv = settings.IgnoredEnvironment(record_keys);
  return settings.AllSettings();
}

Err UnmarshalError(Err cause) { return errors::Join({errors::Plain("error unmarshalling config"), std::move(cause)}); }

}  // namespace tovik::framework::config
