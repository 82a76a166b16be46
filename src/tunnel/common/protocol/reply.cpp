/*
 * Builds plain-text refusals in layers: the two fixed replies pick status, code and message,
 * writeOriginError adds the Zq-e header, and WriteError sends the result. Headers must be final
 * before WriteHeader, so the code is set before WriteError is entered.
 */
#include "tunnel/common/protocol/reply.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::common::protocol {

boost::asio::awaitable<Err> WriteError(net::h2::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Write gets only a view of these bytes. The string lives in this coroutine's frame, so awaiting
  // the write here keeps it alive until the write has finished.
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_return co_await w.Write(boost::asio::buffer(body));
}

boost::asio::awaitable<Err> writeOriginError(net::h2::ResponseWriter& w, int status, std::string_view code,
                                             std::string_view message) {
  w.Header().Set(kHeaderOriginError, std::string(code));
  co_return co_await WriteError(w, status, message);
}

boost::asio::awaitable<Err> writeServiceNotFound(net::h2::ResponseWriter& w) {
  co_return co_await writeOriginError(w, kStatusServiceNotFound, kOriginErrorServiceNotFound, kMsgServiceNotFound);
}

boost::asio::awaitable<Err> writeOriginUnreachable(net::h2::ResponseWriter& w) {
  co_return co_await writeOriginError(w, kStatusOriginUnreachable, kOriginErrorOriginUnreachable,
                                      kMsgOriginUnreachable);
}

}  // namespace tovik::tunnel::common::protocol
