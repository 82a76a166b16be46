#pragma once

// A blocking HTTP/1.1 client for tests of the observability server (target
// tovik_framework_http_testing, test code only): one request per
// connection, or several on one kept-alive connection. Beast stays in
// test_client.cpp, compiled once.
//
//   auto res = http::testing::Fetch("127.0.0.1:8080", "GET", "/healthz");
//   EXPECT_EQ(res.status, 200);
//
// Thread safety: one connection per thread.

#include <map>
#include <memory>
#include <string>

namespace tovik::framework::http::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};

class Connection {
 public:
  // Connects to `addr`, "ip:port" or "[ipv6]:port"; throws on failure.
  explicit Connection(const std::string& addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One exchange; throws on a transport or parse failure.
  Response Do(const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}, bool keep_alive = false,
              const std::string& body = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request on a connection of its own.
Response Fetch(const std::string& addr, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

}  // namespace tovik::framework::http::testing
