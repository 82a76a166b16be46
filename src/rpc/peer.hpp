#pragma once

// One end of a framed-RPC connection. Both ends call and serve over the same
// byte stream: Invoke sends a request and waits for its response; requests
// from the other end run the Router's handler for their method, each in a
// task of its own, and are answered in any order.
//
//   rpc::Router router;
//   router.Use({LogServer()});                      // before the first handler
//   router.HandleRaw("/AgentService/Drain", DrainHandler);
//   rpc::Peer peer(conn, rpc::Proto(), &router, ex, options);
//   Err err = co_await peer.Invoke(ctx, "/TunnelService/Register", req, &resp);
//   ...
//   co_await peer.Close();                          // always, before destruction
//
// The read loop never waits on a write or a handler: handlers and
// rejections run in their own tasks; responses land in the waiting call's
// slot. When the read loop ends (the other side closed, the connection
// broke, a frame was invalid, Close), every waiting Invoke fails with that
// error, served calls see their context end, and Done() ends.
//
// Thread safety: a peer belongs to the executor it was started on; Invoke
// and Close run there. A Router may be shared by peers on several workers
// once its handlers are registered.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/async/runtime.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "rpc/codec.hpp"
#include "rpc/conn.hpp"
#include "rpc/framer.hpp"

namespace tovik::rpc {

namespace context = framework::context;

// A call as middlewares see it: they may add to the context and observe or
// replace the error; the request and response stay with the call.
using Invoker = std::function<asio::awaitable<Err>(const context::Context& ctx)>;
using Middleware = std::function<Invoker(const std::string& method, Invoker next)>;
// A served method: decodes the request body with the codec and returns the
// response message, or an error (an Error keeps its code).
using Handler = std::function<asio::awaitable<Result<std::unique_ptr<Message>>>(
    const context::Context& ctx, const Codec& codec, std::string_view body)>;

// m1(method, m2(method, ... mn(method, last))): the first is the outermost.
Invoker Chain(const std::string& method, const std::vector<Middleware>& middlewares, Invoker last);

class Router {
 public:
  struct Route {
    Handler handler;
    std::vector<Middleware> middlewares;  // the router's, when it was registered
  };

  // Server middlewares, outermost first. After the first HandleRaw: a
  // programming error that aborts.
  void Use(std::vector<Middleware> middlewares);
  // A method registered twice: a programming error that aborts.
  void HandleRaw(const std::string& method, Handler handler);
  // Lock-free: registration swaps in a new map.
  std::shared_ptr<const Route> Find(std::string_view method) const;

 private:
  using Routes = std::map<std::string, std::shared_ptr<const Route>, std::less<>>;
  std::mutex mu_;  // registration and Use only
  std::vector<Middleware> middlewares_;
  std::atomic<std::shared_ptr<const Routes>> routes_{std::make_shared<const Routes>()};
};

struct PeerOptions {
  context::Context base;                    // the parent of served calls' contexts
  std::chrono::nanoseconds write_timeout{};  // 0: frames are written without a deadline
  int max_inflight = 0;                      // served calls at once; 0 or less: no limit
  std::vector<Middleware> middlewares;       // client side, outermost first
};

class Peer {
 public:
  // Starts the read loop on `ex`. `conn`, `codec` and `router` (which may be
  // null: every request is then unimplemented) outlive the peer.
  Peer(Conn& conn, const Codec& codec, const Router* router, const asio::any_io_executor& ex, PeerOptions options = {});
  // Close must have completed, unless the executor is being torn down.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Calls `method` with `request`; the response body is decoded into
  // `response` (none: ignored). The caller's context ending sends a cancel
  // frame and returns the context's error.
  asio::awaitable<Err> Invoke(const context::Context& ctx, std::string method, const Message& request,
                              Message* response);
  // Closes the connection, waits for the read loop to end and every served
  // call to have written its response; returns the connection's close error.
  asio::awaitable<Err> Close();
  // Ends when the read loop has ended.
  const context::Context& Done() const { return done_; }
  // What ended the read loop; none while it runs.
  const Err& ReadError() const { return read_error_; }

 private:
  struct Waiter;
  asio::awaitable<Err> DoInvoke(const context::Context& ctx, const std::string& method, const Message& request,
                                Message* response);
  asio::awaitable<void> ReadLoop();
  void Accept(Frame frame);
  void Reject(std::uint64_t id, Code code, std::string message);
  asio::awaitable<void> WriteRejection(std::uint64_t id, Code code, std::string message);
  asio::awaitable<void> Handle(context::Context ctx, Frame frame);
  asio::awaitable<Result<std::string>> Dispatch(const context::Context& ctx, std::string_view method,
                                                std::string_view body);
  void Deliver(std::uint64_t id, std::string_view payload);
  void FailAll(const Err& err);

  Conn& conn_;
  const Codec& codec_;
  const Router* router_;
  Framer framer_;
  asio::any_io_executor ex_;
  std::vector<Middleware> middlewares_;
  int max_inflight_;
  context::Context ctx_;  // served calls' parent; ends with the read loop
  context::CancelFunc cancel_;
  context::Context done_;
  context::CancelFunc raise_done_;
  Err read_error_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Waiter*> pending_;            // own calls awaiting their response
  std::unordered_map<std::uint64_t, context::CancelFunc> inflight_;  // served calls by request ID
  framework::async::LocalTaskGroup tasks_;  // the read loop, served calls, rejections
};

}  // namespace tovik::rpc
