#pragma once

// A response writer that remembers the status a handler sent, for the
// request metrics of HTTP streams.
//
//   auto rec = agentmetrics::newStatusRecorder(w);
//   co_await http_handler.Handle(rec, r);
//   agentmetrics::RequestCounter(metrics, svc, rec.Status()).Increment();
//
// WriteHeader stores the status (every call; the last wins) and passes it
// on; everything else passes straight through. The status is 200 until a
// WriteHeader.
//
// Thread safety: as the wrapped writer's (the stream's executor).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"

namespace tovik::tunnel::agent::agentmetrics {

class statusRecorder final : public net::h2::ResponseWriter {
 public:
  explicit statusRecorder(net::h2::ResponseWriter& w) : w_(w) {}

  int Status() const { return status_; }

  net::h2::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    w_.WriteHeader(status);
  }
  boost::asio::awaitable<Err> Write(boost::asio::const_buffer data) override { return w_.Write(data); }
  Result<std::size_t> TryWrite(boost::asio::const_buffer data) override { return w_.TryWrite(data); }
  Err Flush() override { return w_.Flush(); }
  net::h2::Headers& Trailer() override { return w_.Trailer(); }
  Err SetReadDeadline(net::h2::Deadline d) override { return w_.SetReadDeadline(d); }
  Err SetWriteDeadline(net::h2::Deadline d) override { return w_.SetWriteDeadline(d); }

 private:
  net::h2::ResponseWriter& w_;
  int status_ = 200;
};

inline statusRecorder newStatusRecorder(net::h2::ResponseWriter& w) { return statusRecorder(w); }

}  // namespace tovik::tunnel::agent::agentmetrics
