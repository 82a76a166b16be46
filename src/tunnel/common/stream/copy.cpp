#include "tunnel/common/stream/copy.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/errc.hpp>

#include <array>
#include <string_view>

#include "framework/context/context.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/errors.hpp"

namespace tovik::tunnel::common::stream {

namespace errors = framework::errors;

namespace {
void SetFlush(CopyOptions& o) { o.flush = true; }
void SetDrain(CopyOptions& o) { o.drain = true; }
void SetCloseSrc(CopyOptions& o) { o.close_src = true; }
}  // namespace

CopyOption WithFlush() { return &SetFlush; }
CopyOption WithDrain() { return &SetDrain; }
CopyOption WithCloseSrc() { return &SetCloseSrc; }

const Err& ErrShortWrite() {
  static const Err err = errors::Plain("short write");
  return err;
}

namespace detail {
asio::awaitable<Err> WaitSocketReadable(bs::TcpStream& s) {
  auto [ec] = co_await s.Socket().async_wait(asio::socket_base::wait_read, net::kTuple);
  co_return errors::FromCode(ec);
}
}  // namespace detail

namespace {

// A system error that ends a connection in an ordinary way.
bool IsClosingCode(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return true;  // end of input
  return ec == errc::operation_canceled ||       // aborted: the connection was closed under the operation
         ec == errc::bad_file_descriptor ||      // used after close
         ec == errc::connection_reset || ec == errc::broken_pipe || ec == errc::connection_aborted ||
         ec == errc::not_connected;
}

// The engine's texts for a body read after close (both roles), a stream
// closed or reset, and a peer that went away (both roles).
constexpr std::array<std::string_view, 5> kClosedTexts = {
    "response body closed", "body closed by handler", "stream closed", "client disconnected",
    "client connection lost"};

}  // namespace

bool IsExpectedCloseError(const Err& err) {
  if (!err) return false;
  if (errors::Is(err, framework::context::Canceled())) return true;
  const bool closing = errors::detail::Walk(err, [](const errors::ErrorNode& node) {
    const auto* sys = dynamic_cast<const errors::SystemError*>(&node);
    return sys != nullptr && IsClosingCode(sys->Code());
  });
  if (closing) return true;
  const std::string& text = err.Text();
  for (std::string_view t : kClosedTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovik::tunnel::common::stream
