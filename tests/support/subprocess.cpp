/*
 * Runs a child program by fork and execve and follows it by polling. The child writes to two
 * unlinked temporary files; Drain copies what is new in them into out_ and err_, and Reap collects
 * the exit status without blocking. Wait and WaitForStderr loop over these two every 5 ms until
 * their deadline. Once exited_ is set the pid is no longer signalled or waited for, since the
 * system may have given it to another process.
 */
#include "tests/support/subprocess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace tovik::test {

namespace {

// An unnamed temporary file for a child's output.
int OutputFile() {
  // mkostemp replaces the X's in place, so this must be a writable array. After unlink the file
  // lives on until its last descriptor closes, which leaves nothing to clean up. O_CLOEXEC closes
  // this descriptor at exec, while the copies dup2 makes in the child stay open.
  char path[] = "/tmp/tovik-output-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  unlink(path);
  return fd;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed (another thread may hold a lock).
  std::map<std::string, std::string> env;
  // Splits at the first '=', so "A=b=c" gives A the value "b=c". Removals come before additions
  // below: a name in both unset_env and env ends up set.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Holds pointers into env_strings, so it is filled only after that vector is complete; a later
  // push_back could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Output goes to unnamed files rather than pipes: a child that writes a
  // lot while the test is busy elsewhere must never block on a full pipe.
  out_fd_ = OutputFile();
  err_fd_ = OutputFile();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_fd_, STDOUT_FILENO);
    dup2(err_fd_, STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // execve does not search PATH, so argv[0] has to be a path. A failed chdir or exec shows up as
    // exit status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  // Killing alone would leave a zombie; waitpid removes it.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Subprocess::Signal(int signo) {
  if (!exited_) kill(pid_, signo);
}

// The child's output so far, read with pread: the child's writes move the
// shared file offset, these reads keep their own.
bool Subprocess::Drain() {
  bool got = false;
  char buf[65536];
  for (auto [fd, text, offset] : {std::tuple{out_fd_, &out_, &out_read_}, std::tuple{err_fd_, &err_, &err_read_}}) {
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, *offset);
      if (n <= 0) break;
      text->append(buf, static_cast<std::size_t>(n));
      *offset += n;
      got = true;
    }
  }
  return got;
}

bool Subprocess::Reap() {
  if (exited_) return true;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, which counts as not ended.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  // exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int Subprocess::Wait(std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!Reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone by now, so this picks up the last of its output.
  Drain();
  return status_;
}

bool Subprocess::WaitForStderr(const std::string& needle, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    // Reap goes before Drain: if the child has ended, the Drain after it sees everything it wrote,
    // and a needle in its last words is still found before false is returned.
    const bool ended = Reap();
    Drain();
    if (err_.find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const std::string& Subprocess::Stdout() {
  Drain();
  return out_;
}

const std::string& Subprocess::Stderr() {
  Drain();
  return err_;
}

std::string BuildPath(const std::string& relative) { return std::string(TOVIK_BUILD_DIR) + "/" + relative; }

std::string SourcePath(const std::string& relative) { return std::string(TOVIK_SOURCE_DIR) + "/" + relative; }

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the kernel choose; getsockname then tells which port it was.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tovik::test
