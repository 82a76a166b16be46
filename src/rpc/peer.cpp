/*
 * Multiplexes calls in both directions over one connection. An outgoing call registers a Waiter
 * under a fresh ID, writes its request and sleeps until the read loop delivers the response or
 * fails every waiter. An incoming request is checked and entered in the in-flight map by the read
 * loop, then runs in its own task through the route's middlewares and handler to a written
 * response. The maps and flags have no lock, so this code must stay on the peer's executor. Router
 * is different: it locks registration and publishes immutable maps for lookups.
 */
#include "rpc/peer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"
#include "framework/text/text.hpp"
#include "rpc/error.hpp"
#include "rpc/headers.hpp"

namespace tovik::rpc {
namespace {

namespace async = framework::async;
namespace errors = framework::errors;
namespace logging = framework::logging;

[[noreturn]] void ProgrammingError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

const Err& ErrClosed() {
  static const Err e = errors::Plain("use of closed network connection");
  return e;
}

// The code and message of a handler's error.
Err StatusOf(const Err& err) {
  // An error that already carries a code passes unchanged. Context errors get the matching code,
  // so a handler returning DeadlineExceeded is answered with "deadline_exceeded: context deadline
  // exceeded"; the rest become unknown.
  if (errors::As<Error>(err)) return err;
  if (errors::Is(err, context::Canceled())) return NewError(Code::kCanceled, err.Text());
  if (errors::Is(err, context::DeadlineExceeded())) return NewError(Code::kDeadlineExceeded, err.Text());
  return NewError(Code::kUnknown, err.Text());
}

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Invoker Chain(const std::string& method, const std::vector<Middleware>& middlewares, Invoker last) {
  // Wraps from the back: for {m1, m2}, m2 takes `last` first and m1 then takes that result, which
  // leaves m1 outermost. With no middlewares, `last` comes back as it was.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) last = (*it)(method, std::move(last));
  return last;
}

void Router::Use(std::vector<Middleware> middlewares) {
  std::lock_guard lock(mu_);
  // A route copies the middlewares when it is registered, so a later Use would miss the routes
  // that already exist.
  if (!routes_.load()->empty()) ProgrammingError("rpc: Router.Use must be called before Handle");
  for (auto& m : middlewares) middlewares_.push_back(std::move(m));
}

void Router::HandleRaw(const std::string& method, Handler handler) {
  std::lock_guard lock(mu_);
  auto current = routes_.load();
  if (current->contains(method)) ProgrammingError("rpc: duplicate Handle for method " + method);
  // Published maps are never changed: the new route goes into a copy that then replaces the old
  // map. A concurrent Find keeps the map it loaded, and the Route it returns stays alive through
  // its shared_ptr.
  auto next = std::make_shared<Routes>(*current);
  next->emplace(method, std::make_shared<const Route>(Route{std::move(handler), middlewares_}));
  routes_.store(std::move(next));
}

std::shared_ptr<const Router::Route> Router::Find(std::string_view method) const {
  auto routes = routes_.load();
  auto it = routes->find(method);
  return it == routes->end() ? nullptr : it->second;
}

// The slot of one outgoing call: filled by Deliver or FailAll, which also
// wake the caller.
struct Peer::Waiter {
  // The timer serves as an event: it never expires by itself, and Fill wakes the caller by
  // cancelling the wait. Fill must store the result first, since the woken caller decides by
  // looking at it.
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<Result<std::string>> result;  // the response body, or the error

  void Fill(Result<std::string> r) {
    result = std::move(r);
    wake.cancel();
  }
};

Peer::Peer(Conn& conn, const Codec& codec, const Router* router, const asio::any_io_executor& ex,
           PeerOptions options)
    : conn_(conn),
      codec_(codec),
      router_(router),
      framer_(conn, options.write_timeout),
      ex_(ex),
      middlewares_(std::move(options.middlewares)),
      max_inflight_(options.max_inflight) {
  std::tie(ctx_, cancel_) = context::WithCancel(options.base);
  // Rooted in Background and not in options.base, so Done() tells only of the read loop, even when
  // the base context ends earlier.
  std::tie(done_, raise_done_) = context::WithCancel(context::Background());
  tasks_.Spawn(ex_, ReadLoop());
}

Peer::~Peer() {
  // Normally Close has completed. When the executor is being torn down with
  // the owner's frame, the tasks are destroyed with it and never resume.
  if (tasks_.Size() > 0) (void)conn_.Close();
}

asio::awaitable<Err> Peer::Invoke(const context::Context& ctx, std::string method, const Message& request,
                                  Message* response) {
  // The lambda captures by reference. That holds because `method` is a by-value parameter kept in
  // this coroutine's frame, which lives until the whole chain has returned.
  Invoker call = Chain(method, middlewares_, [&](const context::Context& c) -> asio::awaitable<Err> {
    co_return co_await DoInvoke(c, method, request, response);
  });
  co_return co_await call(ctx);
}

asio::awaitable<Err> Peer::DoInvoke(const context::Context& ctx, const std::string& method, const Message& request,
                                    Message* response) {
  auto body = codec_.Marshal(request);
  if (!body) co_return errors::Wrap(body.error(), "marshal request");
  const Headers* headers = OutgoingHeaders(ctx);
  const std::string block = headers ? EncodeHeaders(*headers) : std::string();
  if (block.size() > kMaxHeaderBlock) co_return errors::Plain("rpc: request headers exceed size limit");

  const std::uint64_t id = ++next_id_;
  if (closed_) co_return ErrClosed();
  Waiter waiter(ex_);
  // Registered before the write, because the response can arrive while WriteRequest is still
  // suspended. The map points into this coroutine's frame, so each path out must have removed the
  // entry first.
  pending_.emplace(id, &waiter);
  Err write_err = co_await framer_.WriteRequest(id, method, block, *body);
  if (write_err) {
    pending_.erase(id);
    if (Err ctx_err = ctx.Err()) co_return ctx_err;
    co_return errors::Wrap(write_err, "write request");
  }

  // The result may have come during the write. Its cancel then found no wait to end, and starting
  // one now would sleep until the context ends.
  if (!waiter.result) {
    (void)co_await async::Await(ctx, [&](auto token) { return waiter.wake.async_wait(token); });
  }
  if (!waiter.result) {
    // The caller gave up first: tell the other side, forget the call.
    pending_.erase(id);
    (void)co_await framer_.WriteCancel(id);
    Err ctx_err = ctx.Err();
    co_return ctx_err ? ctx_err : errors::FromCode(asio::error::operation_aborted);
  }
  // An ended context wins even over a response that has arrived.
  if (Err ctx_err = ctx.Err()) co_return ctx_err;
  if (!*waiter.result) co_return waiter.result->error();
  if (response) {
    if (Err err = codec_.Unmarshal(**waiter.result, *response)) co_return errors::Wrap(err, "unmarshal response");
  }
  co_return Err{};
}

asio::awaitable<Err> Peer::Close() {
  Err err = conn_.Close();
  // Closing the connection makes the pending read fail, which ends the read loop. If FailAll has
  // already run there is nothing to wait for here, but served calls may still be finishing, hence
  // the Wait below.
  if (!closed_) (void)co_await async::Done(done_);
  co_await tasks_.Wait();
  co_return err;
}

asio::awaitable<void> Peer::ReadLoop() {
  for (;;) {
    auto frame = co_await framer_.Read();
    if (!frame) {
      FailAll(frame.error());
      // Ends ctx_, the parent of each served call's context, so handlers that watch their context
      // can return and let Close finish.
      cancel_();
      co_return;
    }
    switch (static_cast<FrameType>(frame->type)) {
      case FrameType::kRequest:
        Accept(std::move(*frame));
        break;
      case FrameType::kResponse:
        Deliver(frame->id, frame->payload);
        break;
      case FrameType::kCancel:
        // Only signals the handler. The entry stays until Handle removes it, so the ID remains
        // taken and a response is still written.
        if (auto it = inflight_.find(frame->id); it != inflight_.end()) it->second();
        break;
      default:
        break;  // frame types this end does not know are skipped
    }
  }
}

void Peer::Accept(Frame frame) {
  const std::uint64_t id = frame.id;
  auto parts = DecodeRequest(frame.payload);
  if (!parts) return Reject(id, Code::kInvalidArgument, "rpc: malformed request frame");
  if (parts->header_block.size() > kMaxHeaderBlock) {
    return Reject(id, Code::kResourceExhausted, "rpc: request headers exceed size limit");
  }
  // Checked before the limit, so a repeated ID is reported as a duplicate even when the peer is
  // full. With a limit of 16, the 17th concurrent call is refused.
  if (inflight_.contains(id)) return Reject(id, Code::kInvalidArgument, "rpc: duplicate request id");
  if (max_inflight_ > 0 && inflight_.size() >= static_cast<std::size_t>(max_inflight_)) {
    return Reject(id, Code::kResourceExhausted, "rpc: too many in-flight calls");
  }
  auto [call_ctx, cancel] = context::WithCancel(ctx_);
  Headers headers = DecodeHeaders(parts->header_block);
  if (!headers.empty()) call_ctx = WithIncomingHeaders(call_ctx, std::move(headers));
  // Entered before the task is spawned, so that Handle finds its entry and the next frame already
  // sees the ID and the count.
  inflight_.emplace(id, std::move(cancel));
  tasks_.Spawn(ex_, Handle(std::move(call_ctx), std::move(frame)));
}

void Peer::Reject(std::uint64_t id, Code code, std::string message) {
  tasks_.Spawn(ex_, WriteRejection(id, code, std::move(message)));
}

asio::awaitable<void> Peer::WriteRejection(std::uint64_t id, Code code, std::string message) {
  const Error err(code, std::move(message));
  (void)co_await framer_.WriteResponse(id, {}, &err);
}

asio::awaitable<void> Peer::Handle(context::Context ctx, Frame frame) {
  const std::uint64_t id = frame.id;
  const RequestParts parts = *DecodeRequest(frame.payload);  // checked by Accept; views into this frame
  Result<std::string> result = co_await Dispatch(ctx, parts.method, parts.body);
  // Removed before the response is written: once the other side has read the response, the ID and
  // the slot are free again. Calling the cancel function ends the call's context.
  if (auto it = inflight_.find(id); it != inflight_.end()) {
    it->second();
    inflight_.erase(it);
  }
  if (result) {
    (void)co_await framer_.WriteResponse(id, *result, nullptr);
  } else {
    const auto* err = errors::As<Error>(result.error());
    (void)co_await framer_.WriteResponse(id, {}, err);
  }
}

asio::awaitable<Result<std::string>> Peer::Dispatch(const context::Context& ctx, std::string_view method,
                                                    std::string_view body) {
  auto route = router_ ? router_->Find(method) : nullptr;
  if (!route) co_return std::unexpected(NewError(Code::kUnimplemented, "unknown method: " + std::string(method)));

  std::unique_ptr<Message> response;
  Err err;
  std::exception_ptr panic;
  try {
    Invoker call = Chain(std::string(method), route->middlewares, [&](const context::Context& c) -> asio::awaitable<Err> {
      auto r = co_await route->handler(c, codec_, body);
      if (!r) co_return r.error();
      response = std::move(*r);
      co_return Err{};
    });
    err = co_await call(ctx);
  } catch (...) {
    // A throwing handler becomes an internal error for its own call: "boom" is answered as
    // "internal error: boom".
    panic = std::current_exception();
  }
  if (panic) {
    const std::string what = Describe(panic);
    logging::Error(ctx, "rpc: handler " + framework::text::Quote(method) + " panicked: " + what + "\n");
    co_return std::unexpected(NewError(Code::kInternal, "internal error: " + what));
  }
  if (err) co_return std::unexpected(StatusOf(err));
  if (!response) co_return std::string();
  auto encoded = codec_.Marshal(*response);
  if (!encoded) co_return std::unexpected(NewError(Code::kInternal, "marshal response: " + encoded.error().Text()));
  if (encoded->size() > kMaxResponseBody) {
    co_return std::unexpected(NewError(Code::kResourceExhausted, "rpc: response exceeds size limit"));
  }
  co_return std::move(*encoded);
}

void Peer::Deliver(std::uint64_t id, std::string_view payload) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // a call that gave up, or an ID never issued
  Waiter* waiter = it->second;
  // Removed before filling, so a second response with this ID is dropped and the map keeps no
  // pointer to a caller that is about to return.
  pending_.erase(it);
  auto body = DecodeResponse(payload);
  if (body) {
    // Copied because the payload is a view into the read loop's frame, which is gone before the
    // caller resumes.
    waiter->Fill(std::string(*body));
  } else {
    waiter->Fill(std::unexpected(body.error()));
  }
}

void Peer::FailAll(const Err& err) {
  if (closed_) return;
  closed_ = true;
  read_error_ = err;
  raise_done_();
  // Cancelling a timer only queues the callers' wake-up, so none of them runs and changes pending_
  // during this loop.
  for (auto& [id, waiter] : pending_) waiter->Fill(std::unexpected(err));
  pending_.clear();
}

}  // namespace tovik::rpc
