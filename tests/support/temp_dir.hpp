#pragma once

// Scratch files and environment for tests.
//
//   test::TempDir dir;                                  // removed with its contents
//   std::string path = dir.Write("a/config.yaml", "key: 1\n");
//   test::ScopedEnv env("APP_X", "1");                  // unset again at scope end
//
// Thread safety: one test thread uses these objects.

#include <string>

namespace tovik::test {

// A fresh empty directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path()/relative, without creating anything.
  std::string Sub(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `content` to Path()/relative, creating parent directories;
  // returns the file's path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Sets an environment variable for one scope; unsets it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

}  // namespace tovik::test
