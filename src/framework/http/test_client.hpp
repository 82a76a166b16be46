#pragma once

// A blocking HTTP/1.1 client for tests of the observability server: one
// request per connection, or several on one kept-alive connection.
//
//   auto res = http::testing::Fetch("127.0.0.1:8080", "GET", "/healthz");
//   EXPECT_EQ(res.status, 200);
//
// Thread safety: one connection per thread.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <string>
#include <utility>

#include "net/http/hostport.hpp"

namespace tovik::framework::http::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};

class Connection {
 public:
  // `addr` is "ip:port" or "[ipv6]:port".
  explicit Connection(const std::string& addr) : socket_(io_) {
    auto hp = net::http::SplitHostPort(addr).value();
    socket_.connect({boost::asio::ip::make_address(hp.host), net::http::ParsePort(hp.port).value()});
  }

  Response Do(const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}, bool keep_alive = false,
              const std::string& body = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, "test");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.keep_alive(keep_alive);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(socket_, buffer_, parser);
    Response out;
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.header[name] = std::string(f.value());
    }
    out.body = std::move(parser.get().body());
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline Response Fetch(const std::string& addr, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = {}) {
  Connection c(addr);
  return c.Do(method, target, headers, false, body);
}

}  // namespace tovik::framework::http::testing
