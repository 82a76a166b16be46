/*
 * Ties scratch directories and environment variables to C++ scopes: the constructors create or
 * set, the destructors remove or unset.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tovik::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-test-XXXXXX").string();
  // mkdtemp writes the generated name over the X's, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() { unsetenv(name_.c_str()); }

}  // namespace tovik::test
