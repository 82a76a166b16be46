#include "net/h2/socket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <string>
#include <utility>

namespace tovik::net::h2 {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Format(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string EndpointText(const asio::ip::tcp::socket& s, bool remote) {
  boost::system::error_code ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return {};
  return Format(ep);
}

std::size_t WholeBatch(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::size_t{1} << 30;
}

void CloseSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  if (!s.is_open()) return;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// Both transports read and write through the same Asio calls; only the
// stream type and the socket access differ.
template <class Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {
    // Addresses are read once: they are gone after Close.
    remote_ = EndpointText(Socket(), true);
    local_ = EndpointText(Socket(), false);
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      boost::system::error_code ignored;
      Socket().non_blocking(true, ignored);  // GatherWrite calls sendmsg itself
    }
  }
  ~StreamTransport() override { CloseSocket(Socket()); }

  asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kTuple);
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) override {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      co_return co_await GatherWrite(buffers);
    } else {
      // transfer_all would cut the batch into 64 KiB system calls.
      auto [ec, n] = co_await asio::async_write(stream_, buffers, WholeBatch, kTuple);
      co_return IoResult{ec, n};
    }
  }

  IoResult TryReadSome(asio::mutable_buffer buffer) override {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(buffer, ec);  // the socket is non-blocking
      return {ec, n};
    } else {
      return {asio::error::would_block, 0};
    }
  }

  bool WantsGather() const override { return std::is_same_v<Stream, asio::ip::tcp::socket>; }

  void Close() override { CloseSocket(Socket()); }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

  std::string NegotiatedProtocol() const override {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(const_cast<Stream&>(stream_).native_handle(), &proto, &len);
      if (proto == nullptr) return {};
      return std::string(reinterpret_cast<const char*>(proto), len);
    } else {
      return {};
    }
  }

  int NativeHandle() override { return Socket().is_open() ? Socket().native_handle() : -1; }

 private:
  // sendmsg with up to IOV_MAX pieces per call (Asio stops at 64), waiting
  // for the socket to drain when it is full.
  asio::awaitable<IoResult> GatherWrite(std::span<const asio::const_buffer> buffers) {
    std::size_t index = 0;     // first buffer not fully sent
    std::size_t offset = 0;    // bytes of it already sent
    std::size_t total = 0;
    while (index < buffers.size()) {
      iov_.clear();
      for (std::size_t i = index; i < buffers.size() && iov_.size() < IOV_MAX; ++i) {
        const auto* base = static_cast<const char*>(buffers[i].data());
        const std::size_t skip = i == index ? offset : 0;
        iov_.push_back({const_cast<char*>(base + skip), buffers[i].size() - skip});
      }
      msghdr msg{};
      msg.msg_iov = iov_.data();
      msg.msg_iovlen = iov_.size();
      const ssize_t sent = ::sendmsg(Socket().native_handle(), &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec] = co_await Socket().async_wait(asio::ip::tcp::socket::wait_write, kTuple);
          if (ec) co_return IoResult{ec, total};
          continue;
        }
        co_return IoResult{boost::system::error_code(errno, boost::system::system_category()), total};
      }
      std::size_t left = static_cast<std::size_t>(sent);
      total += left;
      while (left > 0) {
        const std::size_t rest = buffers[index].size() - offset;
        if (left < rest) {
          offset += left;
          left = 0;
        } else {
          left -= rest;
          ++index;
          offset = 0;
        }
      }
      while (index < buffers.size() && buffers[index].size() == 0) ++index;
    }
    co_return IoResult{boost::system::error_code(), total};
  }

  asio::ip::tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }
  const asio::ip::tcp::socket& Socket() const { return const_cast<StreamTransport*>(this)->Socket(); }

  Stream stream_;
  std::string remote_;
  std::string local_;
  std::vector<iovec> iov_;
};

}  // namespace

TransportPtr NewTcpTransport(asio::ip::tcp::socket socket) {
  return std::make_unique<StreamTransport<asio::ip::tcp::socket>>(std::move(socket));
}

TransportPtr NewTlsTransport(TlsStream stream) { return std::make_unique<StreamTransport<TlsStream>>(std::move(stream)); }

}  // namespace tovik::net::h2
