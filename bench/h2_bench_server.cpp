// An HTTP/2 server on the agent's engine for benchmarks: status 200 and a
// body of --body bytes for any path, one worker thread. Cleartext (prior
// knowledge), or TLS 1.3 with ALPN h2 when given a certificate and key.
//
//   h2-bench-server --port 8080 --body 4096
//   h2-bench-server --port 8443 --body 4096 --cert cert.pem --key key.pem

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "net/asio/tuple.hpp"
#include "net/h2/server.hpp"
#include "net/h2/socket_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = tovik::net::h2;
using tcp = asio::ip::tcp;
using tovik::net::kTuple;

// cert and key stay empty for cleartext. A body of 0 bytes is valid and is also the default.
struct Options {
  unsigned short port = 0;
  std::size_t body = 0;
  std::string cert;
  std::string key;
};

// Reads flag and value pairs, so a complete command line has an odd argc: two pairs give 5. A flag
// left without its value makes argc even; the loop skips it and the final test rejects it. Port 0
// counts as not given, and cert and key must come together.
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--cert") {
      o.cert = argv[i + 1];
      continue;
    }
    if (flag == "--key") {
      o.key = argv[i + 1];
      continue;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    // Rejects a value with no digits, or with text after them, such as "40k".
    if (end == argv[i + 1] || *end != '\0') return false;
    if (flag == "--port") {
      o.port = static_cast<unsigned short>(v);
    } else if (flag == "--body") {
      o.body = static_cast<std::size_t>(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0 && o.cert.empty() == o.key.empty();
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  // ALPN wire format: a length byte, then the name. It is static because the selected pointer may
  // refer to it after the callback returns.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // OpenSSL sets the output pointer even when the lists share no protocol, so only the return
  // value shows a match. The fatal alert ends the handshake of a client that does not offer h2.
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof(kH2), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Completion handler of every co_spawn here: a null pointer means the coroutine returned normally,
// and an exception ends the whole process.
void Check(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "h2-bench-server: %s\n", ex.what());
  }
  std::abort();
}

asio::awaitable<void> Serve(tcp::socket socket, asio::ssl::context* tls, const h2::Handler& handler) {
  h2::TransportPtr transport;
  if (tls == nullptr) {
    transport = h2::NewTcpTransport(std::move(socket));
  } else {
    auto tls_transport = h2::NewTlsTransport(std::move(socket), tls->native_handle(), h2::TlsRole::kServer);
    // A failed handshake ends only this connection; it is not an exception, so Check does not
    // abort.
    if (co_await tls_transport->Handshake()) co_return;
    transport = std::move(tls_transport);
  }
  h2::ServerConn conn(std::move(transport));
  co_await conn.Serve({}, handler);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::ssl::context* tls, const h2::Handler& handler) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // The socket moves into the coroutine's own frame, while tls and handler are only referred to
    // and must outlive every connection.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), tls, handler), Check);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!Parse(argc, argv, opts)) {
    std::fprintf(stderr, "usage: h2-bench-server --port PORT --body BYTES [--cert PEM --key PEM]\n");
    return 2;
  }
  const std::string body(opts.body, 'x');
  const std::string length = std::to_string(body.size());
  // One body and one length string serve all requests. They and the handler are declared before
  // io, so they outlive the coroutine frames io still holds when it is destroyed.
  h2::Handler handler = [&](h2::ResponseWriter& w, h2::Request&) -> asio::awaitable<tovik::Err> {
    w.Header().Set("Content-Length", length);
    if (body.empty()) co_return tovik::Err{};
    co_return co_await w.Write(asio::buffer(body));
  };

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opts.port));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Makes run() return at once, without waiting for open connections to finish.
  signals.async_wait([&](auto, int) { io.stop(); });
  std::unique_ptr<asio::ssl::context> tls;
  if (!opts.cert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_3_VERSION);
    // The certificate goes in before the key, so that OpenSSL can check that the two match. A file
    // that cannot be loaded throws here, before any connection is accepted.
    tls->use_certificate_chain_file(opts.cert);
    tls->use_private_key_file(opts.key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), &SelectH2, nullptr);
  }
  asio::co_spawn(io, Accept(acceptor, tls.get(), handler), Check);
  io.run();
  return 0;
}
