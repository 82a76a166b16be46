#pragma once

// Transports over Asio sockets: plain TCP and TLS over TCP.
//
//   auto t = h2::NewTcpTransport(std::move(socket));        // e.g. cleartext h2c
//   auto t = h2::NewTlsTransport(std::move(tls_stream));    // after the handshake
//
// Thread safety: see Transport.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/h2/transport.hpp"

namespace tovik::net::h2 {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

TransportPtr NewTcpTransport(asio::ip::tcp::socket socket);
// The TLS handshake must be complete.
TransportPtr NewTlsTransport(TlsStream stream);

}  // namespace tovik::net::h2
