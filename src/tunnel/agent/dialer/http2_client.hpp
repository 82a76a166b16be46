#pragma once

// The cleartext HTTP/2 client behind Dialer::DialHTTP2; internal to the
// dialer (the engine's client session stays in the .cpp).
//
//   detail::HTTP2Client client(settings, connect);   // connect: the dialer's local connection routine
//   Result<HTTPResponsePtr> r = co_await client.Do(req);
//   ... (*r)->ReadSome(buf) ...; co_await (*r)->Finish();
//
// Connections. Prior knowledge over plain TCP: the connection preface goes
// out at once, no upgrade exchange. Every worker keeps its own connections
// per target (found through the same thread-local cache as the HTTP/1.1
// pools, so a request takes no lock), and streams to a target are
// multiplexed over the first of them that still takes new streams; a new one
// is dialled when none does. A connection lives until the service closes it
// or sends GOAWAY, or until CloseIdle finds it without open streams; no idle
// timeout, no pings. Each connection is driven by one task of its worker's
// group; an idle one holds its socket and the session's own state only.
//
// An exchange. The head carries the caller's headers without the fields
// HTTP/2 forbids (Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade; Host becomes :authority), a Content-Length
// when the length is known, a User-Agent and Accept-Encoding gzip as the
// HTTP/1.1 client adds them. The body is sent by a task of the response
// while the answer is awaited and read (a pooled buffer per chunk, taken
// once bytes are ready); a body that fails to arrive resets the stream so
// that the service never takes a cut body as complete. The answer's body is
// read straight from the session (decoded from gzip when the client asked
// for it) and its trailers are in Trailer once the body ended. Close resets
// an unfinished exchange; Finish also waits for the upload task. The
// request's context ending closes the exchange. A stream the service
// refused unprocessed (RST_STREAM(REFUSED_STREAM), or beyond its GOAWAY, as
// when it rotates its connections) is opened again, at most twice, when the
// request has no body; with a body it fails, as the part taken is gone.
//
// Thread safety: Do may run on every worker at once; CloseIdle from any
// thread (it posts to each worker). A response belongs to the executor of
// its Do.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "framework/errors/err.hpp"
#include "tunnel/agent/dialer/dialer.hpp"
#include "tunnel/agent/dialer/http1_client.hpp"

namespace tovik::tunnel::agent::dialer::detail {

class HTTP2Client {
 public:
  HTTP2Client(const Settings& settings, ConnectFunc connect);
  ~HTTP2Client();
  HTTP2Client(const HTTP2Client&) = delete;
  HTTP2Client& operator=(const HTTP2Client&) = delete;

  boost::asio::awaitable<Result<HTTPResponsePtr>> Do(HTTPRequest& req);
  // Closes every connection without open streams (posted to each worker).
  void CloseIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovik::tunnel::agent::dialer::detail
