#pragma once

// Transports over Asio sockets: plain TCP and TLS over TCP.
//
//   auto t = h2::NewTcpTransport(std::move(socket));        // e.g. cleartext h2c
//
//   auto t = h2::NewTlsTransport(std::move(socket), ssl_ctx, h2::TlsRole::kServer);
//   SSL_set_tlsext_host_name(t->Ssl(), "edge.example");     // anything the role needs
//   if (auto ec = co_await t->Handshake()) ...              // then serve on *t
//
// The TLS handshake runs on the transport's own BIO, as the session's reads
// and writes do afterwards: OpenSSL's record buffers are the only ones a
// connection ever has, with no staging copy in between.
//
// Thread safety: see Transport.

#include <boost/asio/ip/tcp.hpp>

#include <openssl/types.h>

#include <memory>

#include "net/h2/transport.hpp"

namespace tovik::net::h2 {

TransportPtr NewTcpTransport(asio::ip::tcp::socket socket);

enum class TlsRole { kClient, kServer };

// A TLS transport: Handshake first, then the Transport calls.
class TlsTransport : public Transport {
 public:
  // The connection's SSL object, owned by the transport: set the server
  // name, host checks and the like on it before Handshake, read the peer's
  // verification result after a failure. Null when OpenSSL could not make
  // one; Handshake then fails.
  virtual SSL* Ssl() = 0;
  // Makes the handshake; on failure the alert OpenSSL produced has been
  // sent where the socket took it. Close() ends a handshake in progress
  // with operation_aborted.
  virtual asio::awaitable<boost::system::error_code> Handshake() = 0;
};

// The SSL object is made from `ctx`, whose settings (verification, ALPN,
// versions) it takes; `ctx` may go once this returns.
std::unique_ptr<TlsTransport> NewTlsTransport(asio::ip::tcp::socket socket, SSL_CTX* ctx, TlsRole role);

}  // namespace tovik::net::h2
