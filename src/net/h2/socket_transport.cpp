#include "net/h2/socket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net/asio/tuple.hpp"
#include "net/h2/buffers.hpp"

namespace tovik::net::h2 {
namespace {

using tovik::net::kTuple;
using ErrorCode = boost::system::error_code;

std::string Format(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string EndpointText(const asio::ip::tcp::socket& s, bool remote) {
  ErrorCode ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return {};
  return Format(ep);
}

void CloseSocket(asio::ip::tcp::socket& s) {
  ErrorCode ignored;
  if (!s.is_open()) return;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

ErrorCode SystemError(int err) { return ErrorCode(err, boost::system::system_category()); }

// What both transports share: the non-blocking socket, its addresses,
// readiness waits and gathered sends.
template <class Interface>
class SocketBase : public Interface {
 public:
  using IoResult = Transport::IoResult;

  explicit SocketBase(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // Addresses are read once: they are gone after Close.
    remote_ = EndpointText(socket_, true);
    local_ = EndpointText(socket_, false);
    ErrorCode ignored;
    socket_.non_blocking(true, ignored);  // reads and sends are system calls of our own
    // A session sends each frame when it is ready; with Nagle's algorithm a
    // small one (a HEADERS after a WINDOW_UPDATE) waits behind the one not
    // yet acknowledged until the peer's delayed acknowledgement, 40 ms.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  ~SocketBase() override { CloseSocket(socket_); }

  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  void Close() override { CloseSocket(socket_); }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }
  int NativeHandle() override { return socket_.is_open() ? socket_.native_handle() : -1; }

 protected:
  asio::awaitable<ErrorCode> WaitSocket(asio::ip::tcp::socket::wait_type what) {
    auto [ec] = co_await socket_.async_wait(what, kTuple);
    co_return ec;
  }

  // Waits for input by receiving it into a small buffer of the transport's
  // own; Recv hands those bytes out first. Asio re-arms the descriptor with
  // an epoll_ctl for every readiness wait; a receive it tries at once
  // instead (on a drained socket a failed recv, cheaper than the re-arm),
  // and a small message (a request, an acknowledgement) then comes whole
  // with it. Errors and the end of the stream are kept for Recv, as a
  // readiness wait would leave them.
  asio::awaitable<ErrorCode> WaitInput() {
    if (early_at_ < early_size_ || early_error_) co_return ErrorCode();
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(early_), kTuple);
    if (ec == asio::error::operation_aborted) co_return ec;
    early_at_ = 0;
    early_size_ = n;
    early_filled_ = n == early_.size();
    if (ec) early_error_ = ec;
    co_return ErrorCode();
  }

  // One non-blocking recv (after the bytes WaitInput received). A read that
  // left room took all the socket had: the next one answers "would block"
  // without a system call of its own. Waiting is safe without it, as every
  // wait sees bytes that came since.
  IoResult Recv(void* data, std::size_t size) {
    if (early_at_ < early_size_) {
      const std::size_t n = std::min(size, early_size_ - early_at_);
      std::memcpy(data, early_.data() + early_at_, n);
      early_at_ += n;
      // A receive that did not fill the buffer took all there was.
      if (early_at_ == early_size_ && !early_filled_) drained_ = true;
      return {ErrorCode(), n};
    }
    if (early_error_) return {std::exchange(early_error_, {}), 0};
    if (std::exchange(drained_, false)) return {asio::error::would_block, 0};
    while (true) {
      const ssize_t n = ::recv(socket_.native_handle(), data, size, 0);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < size;
        return {ErrorCode(), static_cast<std::size_t>(n)};
      }
      if (n == 0) return {asio::error::eof, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
      return {SystemError(errno), 0};
    }
  }

  // How far a send of a list of buffers got.
  struct SendCursor {
    std::size_t index = 0;   // first buffer not fully sent
    std::size_t offset = 0;  // bytes of it already sent
    std::size_t total = 0;
  };

  // sendmsg with up to IOV_MAX pieces per call (Asio stops at 64) until
  // everything went (no error) or the socket is full (would_block): a
  // whole batch in as few system calls as the socket buffer allows.
  ErrorCode SendReady(std::span<const asio::const_buffer> buffers, SendCursor& at) {
    while (at.index < buffers.size() && buffers[at.index].size() == 0) ++at.index;
    while (at.index < buffers.size()) {
      iov_.clear();
      for (std::size_t i = at.index; i < buffers.size() && iov_.size() < IOV_MAX; ++i) {
        const auto* base = static_cast<const char*>(buffers[i].data());
        const std::size_t skip = i == at.index ? at.offset : 0;
        iov_.push_back({const_cast<char*>(base + skip), buffers[i].size() - skip});
      }
      msghdr msg{};
      msg.msg_iov = iov_.data();
      msg.msg_iovlen = iov_.size();
      const ssize_t sent = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return SystemError(errno);
      }
      std::size_t left = static_cast<std::size_t>(sent);
      at.total += left;
      while (left > 0) {
        const std::size_t rest = buffers[at.index].size() - at.offset;
        if (left < rest) {
          at.offset += left;
          left = 0;
        } else {
          left -= rest;
          ++at.index;
          at.offset = 0;
        }
      }
      while (at.index < buffers.size() && buffers[at.index].size() == 0) ++at.index;
    }
    return ErrorCode();
  }

  // SendReady, waiting for the socket to drain whenever it is full.
  asio::awaitable<IoResult> SendAll(std::span<const asio::const_buffer> buffers) {
    SendCursor at;
    while (true) {
      const ErrorCode ec = SendReady(buffers, at);
      if (ec != asio::error::would_block) co_return IoResult{ec, at.total};
      if (ErrorCode waited = co_await WaitSocket(asio::ip::tcp::socket::wait_write)) co_return IoResult{waited, at.total};
    }
  }

  // SendReady once: what the socket takes now.
  IoResult SendWhatFits(std::span<const asio::const_buffer> buffers) {
    SendCursor at;
    ErrorCode ec = SendReady(buffers, at);
    if (ec == asio::error::would_block) ec = {};
    return {ec, at.total};
  }

  asio::ip::tcp::socket socket_;
  std::string remote_;
  std::string local_;
  std::vector<iovec> iov_;
  bool drained_ = false;  // the last recv left room
  // What WaitInput received and Recv has not handed out yet.
  std::array<std::uint8_t, 256> early_;
  std::size_t early_at_ = 0;
  std::size_t early_size_ = 0;
  bool early_filled_ = false;
  ErrorCode early_error_;
};

class TcpTransport final : public SocketBase<Transport> {
 public:
  using SocketBase::SocketBase;

  asio::awaitable<ErrorCode> WaitReadable() override { return WaitInput(); }
  IoResult TryReadSome(asio::mutable_buffer buffer) override { return Recv(buffer.data(), buffer.size()); }
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) override { return SendAll(buffers); }
  IoResult TryWrite(std::span<const asio::const_buffer> buffers) override { return SendWhatFits(buffers); }
  bool WantsGather() const override { return true; }
};

// TLS on the socket through a BIO of our own, from the handshake on: reads
// go straight from the socket into OpenSSL (no staging buffers), and a whole
// write batch is encrypted into one buffer and sent with one system call,
// instead of a socket write per 16 KiB record. Nothing is kept while idle
// but the SSL object: its record buffers stay while the session is busy
// (allocating them per read and write costs more than the TLS work on small
// answers) and go when it idles.
class TlsSocketTransport final : public SocketBase<TlsTransport> {
 public:
  static constexpr std::size_t kReadAheadBytes = 64 * 1024;

  TlsSocketTransport(asio::ip::tcp::socket socket, SSL_CTX* ctx, TlsRole role)
      : SocketBase(std::move(socket)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;  // Handshake reports it
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    if (role == TlsRole::kServer) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
    SSL_clear_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    // A peer that closes without close_notify ends the stream like a FIN.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  ~TlsSocketTransport() override { SSL_free(ssl_); }

  SSL* Ssl() override { return ssl_; }

  asio::awaitable<ErrorCode> Handshake() override {
    if (ssl_ == nullptr) {
      const unsigned long e = ERR_get_error();
      co_return e == 0 ? ErrorCode(asio::error::no_memory) : ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
    }
    while (true) {
      ERR_clear_error();
      const int rv = SSL_do_handshake(ssl_);
      const ErrorCode failure = rv == 1 ? ErrorCode() : Failure(SSL_get_error(ssl_, rv));
      // Our flight, or the alert that tells the peer why we give up.
      const ErrorCode sent = co_await SendOut();
      if (failure && failure != asio::error::would_block) co_return HandshakeFailure(failure);
      if (sent) co_return sent;
      if (rv == 1) break;
      if (!socket_.is_open()) co_return asio::error::operation_aborted;
      if (ErrorCode ec = co_await WaitInput()) co_return ec;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    // Read whatever ciphertext the socket holds, up to a few records at
    // once, instead of one system call for each record's header and another
    // for its body. Set only now, so that the handshake's buffer stays small.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
    // The handshake may have read application data along with its last
    // flight: the session's first read asks OpenSSL before the socket.
    need_input_ = false;
    co_return ErrorCode();
  }

  asio::awaitable<ErrorCode> WaitReadable() override {
    // Only after OpenSSL asked for more input: bytes it holds are read first.
    if (!need_input_) co_return ErrorCode();
    co_return co_await WaitInput();
  }

  IoResult TryReadSome(asio::mutable_buffer buffer) override {
    std::size_t got = 0;
    ERR_clear_error();
    const int rv = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
    // A post-handshake message may have produced output (a key update).
    if (out_.Size() > sent_ && !writing_) SendNow();
    if (rv == 1) {
      need_input_ = false;
      return {ErrorCode(), got};
    }
    need_input_ = true;
    return {Failure(SSL_get_error(ssl_, rv)), 0};
  }

  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) override {
    auto [ec, total] = Encrypt(buffers);
    if (ec) co_return IoResult{ec, total};
    co_return IoResult{co_await SendOut(), total};
  }

  // Takes every byte (encrypted in one go); the ciphertext the socket does
  // not take now waits for the next Write.
  IoResult TryWrite(std::span<const asio::const_buffer> buffers) override {
    IoResult r = Encrypt(buffers);
    SendNow();
    return r;
  }
  bool HasQueuedOutput() const override { return out_.Size() > sent_; }

  void ReleaseBuffers() override {
    if (writing_ || out_.Size() != 0) return;
    out_.Release();
    // Keeps a read buffer that still holds read-ahead ciphertext.
    (void)SSL_free_buffers(ssl_);
  }

  std::string NegotiatedProtocol() const override { return alpn_; }

 private:
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovik h2 socket");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
        // Ciphertext is gathered; SendOut sends it.
        static_cast<TlsSocketTransport*>(BIO_get_data(b))
            ->out_.Append(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
        return len;
      });
      BIO_meth_set_read(m, [](BIO* b, char* data, int len) {
        return static_cast<TlsSocketTransport*>(BIO_get_data(b))->ReadCipher(b, data, len);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  int ReadCipher(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto [ec, n] = Recv(data, static_cast<std::size_t>(len));
    if (!ec) return static_cast<int>(n);
    if (ec == asio::error::eof) return 0;
    if (ec == asio::error::would_block) {
      BIO_set_retry_read(b);
      return -1;
    }
    read_error_ = ec;
    return -1;
  }

  ErrorCode Failure(int ssl_error) {
    switch (ssl_error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        if (read_error_) return std::exchange(read_error_, {});
        return asio::error::eof;
      default: {
        const unsigned long e = ERR_get_error();
        if (e == 0) return asio::ssl::error::stream_truncated;
        return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
      }
    }
  }

  // Encrypts into out_, behind any ciphertext not sent yet.
  IoResult Encrypt(std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) {
      std::size_t done = 0;
      ERR_clear_error();
      if (b.size() > 0 && SSL_write_ex(ssl_, b.data(), b.size(), &done) != 1) {
        return {Failure(SSL_get_error(ssl_, 0)), total};
      }
      total += b.size();
    }
    return {ErrorCode(), total};
  }

  // A peer that goes away in the middle of the handshake cut it short.
  static ErrorCode HandshakeFailure(ErrorCode ec) {
    return ec == asio::error::eof ? ErrorCode(asio::ssl::error::stream_truncated) : ec;
  }

  // Sends the gathered ciphertext, waiting for the socket when it is full.
  // While this waits, a read may add a record of its own (a key update) and
  // move the buffer: its address is read afresh after every wait, never kept
  // across one.
  asio::awaitable<ErrorCode> SendOut() {
    writing_ = true;
    ErrorCode ec;
    while ((ec = SendQueued()) == asio::error::would_block) {
      if ((ec = co_await WaitSocket(asio::ip::tcp::socket::wait_write))) break;
    }
    writing_ = false;
    co_return ec;
  }

  // Sends what a read produced, as far as the socket takes it now; the next
  // Write sends the rest and reports a failure.
  void SendNow() { (void)SendQueued(); }

  // Sends queued ciphertext until it is all gone (no error; the buffer is
  // emptied), the socket is full (would_block) or sending fails.
  ErrorCode SendQueued() {
    while (out_.Size() > sent_) {
      const ssize_t n = ::send(socket_.native_handle(), out_.Data() + sent_, out_.Size() - sent_, MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? SystemError(errno) : asio::error::would_block;
    }
    out_.Clear();
    sent_ = 0;
    return ErrorCode();
  }

  SSL* ssl_;
  detail::OutBuffer out_;      // ciphertext to send
  std::size_t sent_ = 0;       // of out_
  bool writing_ = false;
  bool need_input_ = true;
  ErrorCode read_error_;
  std::string alpn_;
};

}  // namespace

TransportPtr NewTcpTransport(asio::ip::tcp::socket socket) { return std::make_unique<TcpTransport>(std::move(socket)); }

std::unique_ptr<TlsTransport> NewTlsTransport(asio::ip::tcp::socket socket, SSL_CTX* ctx, TlsRole role) {
  return std::make_unique<TlsSocketTransport>(std::move(socket), ctx, role);
}

}  // namespace tovik::net::h2
