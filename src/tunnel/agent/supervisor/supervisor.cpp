/*
 * Each slot's coroutine loop dials, serves the connection until it ends, records the outcome,
 * waits a random delay and dials again. The loop publishes its connection in the slot under the
 * slot's lock, and the stop paths copy it out under that lock and act on the copy. Stream handlers
 * report a registration through a callback carried in their context, which raises the shared count
 * of active connections. Stopping depends on order: the shutdown context is cancelled before the
 * slots are looked at, and the loops are joined last.
 */
#include "tunnel/agent/supervisor/supervisor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <random>
#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"

namespace tovik::tunnel::agent::supervisor {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
using context::Context;
using std::chrono::nanoseconds;

namespace {

const context::Key<std::function<void()>> registrationNotifyKey;
const context::Key<Context> gracefulShutdownKey;

asio::awaitable<bool> SleepOnTimer(const Context& ctx, nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await async::Await(ctx, [&](auto token) { return timer.async_wait(token); });
  // The timer can expire just as the context ends, leaving `ec` clear, so the context is checked
  // too. Otherwise the wait would count as complete during a shutdown.
  co_return !ec && !ctx.IsDone();
}

}  // namespace

void NotifyRegistered(const Context& ctx) {
  // The second test covers a stored but empty function, whose call would throw.
  if (const auto* notify = ctx.Value(registrationNotifyKey); notify != nullptr && *notify) (*notify)();
}

const Context* GracefulShutdown(const Context& ctx) { return ctx.Value(gracefulShutdownKey); }

Context WithRegistrationNotify(const Context& ctx, std::function<void()> fn) {
  return context::WithValue(ctx, registrationNotifyKey, std::move(fn));
}

Context WithGracefulShutdown(const Context& ctx, const Context& signal) {
  return context::WithValue(ctx, gracefulShutdownKey, signal);
}

// One connection slot. The lock guards the connection and the cancel
// function of its streams' context, which the loop writes and the shutdown
// paths read; nothing is called on a connection under it.
struct Supervisor::Slot {
  std::mutex mu;
  connector::ConnectionPtr activeConn;  // kept after it ended until the next one replaces it
  context::CancelFunc cancelServe;
  std::mt19937_64 random{std::random_device{}()};  // used by this slot's loop only
};

// Whether one connection was registered, and whether it is still served: a
// registration that arrives after Serve returned must not be counted.
struct Supervisor::AttemptState {
  std::mutex mu;
  bool serving = true;
  bool registered = false;
};

void Supervisor::LoopCount::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void Supervisor::LoopCount::Done() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps the waiter from leaving WaitFor while notify_all still uses the
  // condition variable.
  if (--running_ == 0) zero_.notify_all();
}

bool Supervisor::LoopCount::WaitFor(nanoseconds limit) {
  std::unique_lock lock(mu_);
  // The maximum stands for no limit. It can't go to wait_for, which adds the limit to the current
  // time and would overflow.
  if (limit == nanoseconds::max()) {
    zero_.wait(lock, [&] { return running_ == 0; });
    return true;
  }
  return zero_.wait_for(lock, limit, [&] { return running_ == 0; });
}

Supervisor::Supervisor(const Context& ctx, connector::ConnectorPtr connector, net::h2::Handler handler,
                       std::shared_ptr<agentmetrics::Metrics> metrics, std::int64_t connections,
                       async::Runtime& runtime, Backoff backoff)
    : connector_(std::move(connector)),
      handler_(std::move(handler)),
      metrics_(std::move(metrics)),
      runtime_(runtime),
      backoff_(std::move(backoff)) {
  // The loops also end when the caller's `ctx` ends. The graceful signal has no parent, so it
  // fires from Shutdown alone, not from Kill or an ending `ctx`.
  std::tie(shutdownCtx_, cancel_) = context::WithCancel(ctx);
  std::tie(gracefulCtx_, closeGraceful_) = context::WithCancel(Context());
  // A slot holds a mutex and can't be moved, hence the pointers. A count of zero or less gives no
  // slots and no loops.
  for (std::int64_t i = 0; i < connections; ++i) slots_.push_back(std::make_unique<Slot>());
  if (!backoff_.Sleep) backoff_.Sleep = SleepOnTimer;
}

Supervisor::~Supervisor() {
  if (tasks_.Size() > 0) Kill();
}

void Supervisor::Run() {
  logging::Info(shutdownCtx_, "opening edge connections", logging::Int("count", static_cast<std::int64_t>(slots_.size())));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Counted before the spawn, so a stop right after Run can't see zero while a loop has yet to
    // start.
    loops_.Add();
    tasks_.Spawn(runtime_.Executor(i), RunLoop(i));
  }
}

asio::awaitable<void> Supervisor::RunLoop(std::size_t index) {
  Slot& slot = *slots_[index];
  nanoseconds backoff = kInitialBackoff;
  while (!shutdownCtx_.IsDone()) {
    auto state = std::make_shared<AttemptState>();
    const Err err = co_await Attempt(slot, state);
    // An attempt ended by the shutdown is neither logged nor counted as a failure.
    if (shutdownCtx_.IsDone()) break;
    if (err) {
      logging::Error(shutdownCtx_, "connection failed", logging::ErrAttr(err));
      metrics_->RegisterFail.Increment();
    } else if (std::lock_guard lock(state->mu); state->registered) {
      logging::Debug(shutdownCtx_, "registered connection closed, will reconnect");
      metrics_->RegisterSuccess.Increment();
      // The next delay comes from [0, 1 s). The doubling below still follows, so a failure after
      // that draws from [0, 2 s).
      backoff = kInitialBackoff;
    } else {
      logging::Warn(shutdownCtx_, "connection closed before registering");
      metrics_->RegisterFail.Increment();
    }
    // The distribution includes both ends, so one is subtracted to exclude the bound: 1 s gives 0
    // to 999,999,999 ns.
    const nanoseconds delay =
        backoff_.Draw ? backoff_.Draw(backoff)
                      : nanoseconds(std::uniform_int_distribution<nanoseconds::rep>(0, backoff.count() - 1)(slot.random));
    logging::Debug(shutdownCtx_, "reconnecting", logging::Duration("delay", delay));
    if (!co_await backoff_.Sleep(shutdownCtx_, delay)) break;
    metrics_->Reconnects.Increment();
    // The cap applies after doubling: 128 s becomes 256 s, then 512 s is cut to 300 s.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  loops_.Done();
}

// Returns an error only for a failed dial. A connection that was served and ended gives an empty
// Err, and the caller tells the cases apart by `state->registered`.
asio::awaitable<Err> Supervisor::Attempt(Slot& slot, const std::shared_ptr<AttemptState>& state) {
  auto [attemptCtx, cancelAttempt] = context::WithCancel(shutdownCtx_);
  auto conn = co_await connector_->Connect(attemptCtx, co_await asio::this_coro::executor);
  if (!conn) {
    cancelAttempt();
    co_return errors::Wrap(conn.error(), "failed to connect");
  }
  connector::ConnectionPtr connection = std::move(*conn);

  // Not derived from shutdownCtx_: a graceful shutdown lets streams finish.
  auto [serveBase, cancelServe] = context::WithCancel(Context());
  // The callback shares ownership of the state, so a late report still finds it. Once `serving` is
  // false it no longer follows the pointer to the count.
  auto registered = [state, active = &activeConns_] {
    std::lock_guard lock(state->mu);
    if (state->serving && !state->registered) {
      state->registered = true;
      active->fetch_add(1);
    }
  };
  const Context serveCtx = WithGracefulShutdown(WithRegistrationNotify(serveBase, registered), gracefulCtx_);

  connector::ConnectionPtr previous;
  {
    std::unique_lock lock(slot.mu);
    // Checked under the slot's lock because the stop paths cancel first and lock afterwards.
    // Either this sees the cancellation, or they find the connection in the slot; without the lock
    // it could slip past both and keep its loop alive.
    if (shutdownCtx_.IsDone()) {
      lock.unlock();
      cancelServe();
      connection->Close();
      cancelAttempt();
      co_return Err{};
    }
    previous = std::exchange(slot.activeConn, connection);
    slot.cancelServe = cancelServe;
  }
  if (previous) previous->Close();

  co_await connection->Serve(serveCtx, handler_);
  {
    // The same lock covers a report and this end, so a registration is either counted and taken
    // back here, or refused.
    std::lock_guard lock(state->mu);
    state->serving = false;
    if (state->registered) activeConns_.fetch_sub(1);
  }
  cancelServe();
  connection->Close();
  cancelAttempt();
  co_return Err{};
}

void Supervisor::Shutdown(const Context& ctx, nanoseconds grace) {
  // Cancelling comes first: it aborts dials and back-off waits, and keeps a loop from publishing a
  // connection after its slot was visited.
  cancel_();
  closeGraceful_();
  std::int64_t goaways = 0;
  for (const auto& slot : slots_) {
    connector::ConnectionPtr conn;
    {
      std::lock_guard lock(slot->mu);
      conn = slot->activeConn;
    }
    if (conn) {
      conn->Shutdown(ctx);
      ++goaways;
    }
  }
  logging::Debug(shutdownCtx_, "sent GOAWAY on edge connections", logging::Int("count", goaways));
  // A loop ends once its Serve returns, so true means that the connections finished within the
  // grace.
  if (!loops_.WaitFor(grace)) {
    logging::Warn(shutdownCtx_, "shutdown grace elapsed, dropping connection with streams in flight");
    HardClose();
  }
  WaitLoops();
}

void Supervisor::Kill() {
  cancel_();
  HardClose();
  WaitLoops();
}

// Copies both handles out under the lock, then ends the streams' context and closes the connection
// without it.
void Supervisor::HardClose() {
  for (const auto& slot : slots_) {
    connector::ConnectionPtr conn;
    context::CancelFunc cancelServe;
    {
      std::lock_guard lock(slot->mu);
      conn = slot->activeConn;
      cancelServe = slot->cancelServe;
    }
    cancelServe();
    if (conn) conn->Close();
  }
}

void Supervisor::WaitLoops() {
  // The count reaches zero inside RunLoop, before its coroutine has finished. The tasks are
  // therefore joined as well, so that none outlives the supervisor it refers to.
  loops_.WaitFor(nanoseconds::max());
  // The loops have ended; their coroutines are finishing on the workers.
  if (tasks_.Size() > 0) async::RunBlocking(runtime_.Executor(0), tasks_.Wait());
}

SupervisorPtr New(const Context& ctx, connector::ConnectorPtr connector, net::h2::Handler handler,
                  std::shared_ptr<agentmetrics::Metrics> metrics, std::int64_t connections, async::Runtime& runtime,
                  Backoff backoff) {
  return std::make_shared<Supervisor>(ctx, std::move(connector), std::move(handler), std::move(metrics), connections,
                                      runtime, std::move(backoff));
}

}  // namespace tovik::tunnel::agent::supervisor
