#pragma once

// Starts a program for end-to-end tests, with its own working directory and
// environment additions, and collects its standard output and error (into
// files, so that the child never waits for the test to read them).
//
//   test::Subprocess p({agent_path, "-config", "a.yaml"}, {.cwd = dir, .env = {{"APP_X", "1"}}});
//   p.WaitForStderr("starting service", 20s);
//   p.Signal(SIGTERM);
//   int status = p.Wait(20s);          // exit status, or 128+signal
//
// Thread safety: one test thread uses a Subprocess.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tovik::test {

struct SubprocessOptions {
  std::string cwd = {};                      // empty: the test's own
  std::map<std::string, std::string> env = {};  // set on top of the test's environment
  std::vector<std::string> unset_env = {};   // removed from it
};

class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});
  ~Subprocess();  // kills a process still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signo);
  // Waits for the exit; returns the exit status, 128+N after signal N, or -1
  // when the cap passed (the process is then killed).
  int Wait(std::chrono::milliseconds cap);
  // Waits until standard error contains `needle`; false when the process
  // ended or the cap passed first.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds cap);
  const std::string& Stdout();
  const std::string& Stderr();

 private:
  // Reads what the child wrote since the last call; true when it got bytes.
  bool Drain();
  // Collects the exit status once the child ended; true then.
  bool Reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  off_t out_read_ = 0;
  off_t err_read_ = 0;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// Paths in the build tree and in the source tree (set by CMake for tests).
std::string BuildPath(const std::string& relative);
std::string SourcePath(const std::string& relative);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace tovik::test
