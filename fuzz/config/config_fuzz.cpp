// Fuzz target: the agent's configuration loader on one file of arbitrary
// bytes, through YAML parsing, merging over the defaults, decoding into
// AgentConfig, Normalize and Validate. Every input must end in a value or an
// error; nothing may crash, hang or throw.
//
// The input is written to a file in a directory private to the process, so
// that the loader's real file path is taken (size check, read, parse).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/agent_config.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary directory for the process's input file, removed at exit.
class InputDir {
 public:
  InputDir() {
    std::string pattern = (fs::temp_directory_path() / "tovik-config-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = pattern;
  }
  ~InputDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& Dir() const { return dir_; }

  void Write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* f = std::fopen((dir_ + "/config.yaml").c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
      std::perror("writing the input file");
      std::abort();
    }
  }

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = tovik::config;
  static const InputDir input;
  input.Write(data, size);
  auto cfg = config::LoadAgentConfig({input.Dir()}, {"config.yaml"});
  if (!cfg) return 0;
  config::Normalize(*cfg);
  (void)config::Validate(*cfg);
  return 0;
}
