/*
 * Runs blocking HTTP exchanges over one TCP socket with synchronous Beast calls, so the io_context
 * only backs the socket and is never run. Fetch makes a Connection, sends a single request with
 * keep-alive off and drops the socket on return. Do may be called again on the same Connection:
 * the read buffer lives beside the socket and keeps bytes read past one response for the next.
 */
#include "framework/http/test_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <utility>

#include "net/http/hostport.hpp"

namespace tovik::framework::http::testing {

namespace bhttp = boost::beast::http;

struct Connection::State {
  boost::asio::io_context io;
  // Declared after io because it is built from it and has to be destroyed before it.
  boost::asio::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

Connection::Connection(const std::string& addr) : state_(std::make_unique<State>()) {
  const auto hp = net::http::SplitHostPort(addr).value();
  state_->socket.connect({boost::asio::ip::make_address(hp.host), net::http::ParsePort(hp.port).value()});
}

Connection::~Connection() = default;

Response Connection::Do(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, bool keep_alive, const std::string& body) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, "test");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(keep_alive);
  req.body() = body;
  // Derives the Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  bhttp::write(state_->socket, req);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(state_->socket, state_->buffer, parser);
  Response out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated field overwrites the earlier one, so only its last value is kept.
    out.header[name] = std::string(f.value());
  }
  out.body = std::move(parser.get().body());
  return out;
}

Response Fetch(const std::string& addr, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, const std::string& body) {
  Connection c(addr);
  return c.Do(method, target, headers, false, body);
}

}  // namespace tovik::framework::http::testing
