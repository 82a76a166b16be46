#pragma once

// The errors HTTP/2 streams report. Each is a sentinel: test with
// errors::Is(err, h2::ErrStreamClosed()). Their texts are the ones callers
// match to tell an ordinary end of a stream from a fault.
//
// Thread safety: immutable values.

#include "framework/errors/err.hpp"

namespace tovik::net::h2 {

// The stream was reset (by the peer or locally) or closed before the
// operation could complete: "stream closed".
const Err& ErrStreamClosed();
// The server's connection to its peer ended: "client disconnected".
const Err& ErrClientDisconnected();
// A client's connection to its server ended: "client connection lost".
const Err& ErrConnectionLost();
// Read of a request body after the handler closed it: "body closed by handler".
const Err& ErrBodyClosed();
// Read of a response body after the caller closed it: "response body closed".
const Err& ErrResponseBodyClosed();
// A read or write deadline passed: "i/o timeout".
const Err& ErrTimeout();
// Write of a body for a HEAD request or a 1xx, 204 or 304 status:
// "request method or response status code does not allow body".
const Err& ErrBodyNotAllowed();
// The peer refused the stream before processing it (REFUSED_STREAM, or a
// stream beyond its GOAWAY): safe to retry elsewhere. "stream refused".
const Err& ErrStreamRefused();
// The end of a body: the system end-of-file code (asio::error::eof).
const Err& ErrEOF();

}  // namespace tovik::net::h2
