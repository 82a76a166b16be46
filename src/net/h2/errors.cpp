/*
 * Each accessor returns a reference to one shared error value, so callers can return it or compare
 * against it without building a new one.
 */
#include "net/h2/errors.hpp"

#include <boost/asio/error.hpp>

namespace tovik::net::h2 {

const Err& ErrStreamClosed() {
  // A function-local static is built on the first call, exactly once even when threads race, and
  // so is ready for callers that run during static initialization.
  static const Err e = framework::errors::Plain("stream closed");
  return e;
}
const Err& ErrClientDisconnected() {
  static const Err e = framework::errors::Plain("client disconnected");
  return e;
}
const Err& ErrConnectionLost() {
  static const Err e = framework::errors::Plain("client connection lost");
  return e;
}
const Err& ErrBodyClosed() {
  static const Err e = framework::errors::Plain("body closed by handler");
  return e;
}
const Err& ErrResponseBodyClosed() {
  static const Err e = framework::errors::Plain("response body closed");
  return e;
}
const Err& ErrTimeout() {
  static const Err e = framework::errors::Plain("i/o timeout");
  return e;
}
const Err& ErrBodyNotAllowed() {
  static const Err e = framework::errors::Plain("request method or response status code does not allow body");
  return e;
}
const Err& ErrStreamRefused() {
  static const Err e = framework::errors::Plain("stream refused");
  return e;
}
const Err& ErrEOF() {
  // Built from Asio's own end-of-file code, unlike the text-only errors above.
  static const Err e = framework::errors::FromCode(boost::asio::error::eof);
  return e;
}

}  // namespace tovik::net::h2
