// A loopback edge for the TCP benchmark: the test edge of tests/support on
// 127.0.0.1 with a fresh self-signed certificate. It prints
//
//   edge 127.0.0.1:<port> cert <certificate file>
//
// then waits for an agent to connect, exposes the service as a public TCP
// port, writes that port number into the file, and runs until SIGTERM or
// SIGINT.
//
//   tovik_bench_tcp_edge --service iperf --public-port-file /tmp/port

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/support/test_edge.hpp"

namespace {

struct Options {
  std::string service;
  std::string port_file;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--service") {
      o.service = argv[i + 1];
    } else if (flag == "--public-port-file") {
      o.port_file = argv[i + 1];
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o.service.empty() && !o.port_file.empty();
}

// Writes the port so that a reader never sees a partial file.
bool WritePort(const std::string& path, std::uint16_t port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::cerr << "usage: " << argv[0] << " --service NAME --public-port-file FILE\n";
    return 2;
  }
  // Blocked before the edge starts its thread, so that only sigtimedwait
  // below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tovik::test::TestEdge edge;
  std::cout << "edge " << edge.Addr() << " cert " << edge.CertFile() << std::endl;

  bool exposed = false;
  const timespec tick{0, 100'000'000};
  for (;;) {
    if (!exposed && edge.OpenConnections() > 0) {
      const std::uint16_t port = edge.ExposeTCP(o.service);
      if (!WritePort(o.port_file, port)) {
        std::cerr << "cannot write " << o.port_file << "\n";
        return 1;
      }
      std::cout << "exposed " << o.service << " on 127.0.0.1:" << port << std::endl;
      exposed = true;
    }
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  return 0;
}
