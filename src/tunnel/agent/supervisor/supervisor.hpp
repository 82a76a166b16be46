#pragma once

// Keeps a fixed number of edge connections open, one slot per connection,
// each with its own reconnect loop, and counts the connections that the
// control handlers report as registered.
//
//   auto sup = supervisor::New(ctx, connector, handler, metrics, 3, runtime);
//   sup->Run();                               // returns at once
//   sup->IsReady();                           // a registered connection is being served
//   sup->Shutdown(ctx, 10s);                  // GOAWAY everywhere, streams get 10 s
//
//   // In a control handler, on the stream's request context:
//   supervisor::NotifyRegistered(r.Context());
//   co_await async::Done(*supervisor::GracefulShutdown(r.Context()));
//
// Slot i runs on runtime worker i mod N: its loop, its connection and every
// stream of that connection. A failed or ended connection is redialled after
// a delay drawn from [0, back-off); the back-off starts at 1 s, doubles after
// every wait up to 300 s, and starts over after a registered connection.
//
// Thread safety: Run, Shutdown and Kill are called from one owner thread
// (never a runtime worker: Shutdown and Kill block until the loops ended);
// IsReady and ActiveConnections from any thread; NotifyRegistered from any
// stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/async/runtime.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"
#include "tunnel/agent/connector/connector.hpp"

namespace tovik::tunnel::agent::supervisor {

inline constexpr std::chrono::nanoseconds kInitialBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(300);

// The back-off's sources of chance and time, replaceable so that a test sees
// the exact sequence without waiting.
struct Backoff {
  // A delay drawn uniformly from [0, bound); the default uses a random engine
  // of each slot.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds bound)> Draw{};
  // Waits `delay` unless `ctx` ends first; true when the whole delay passed.
  // Runs on the slot's executor. The default waits on a steady timer.
  std::function<boost::asio::awaitable<bool>(const framework::context::Context& ctx, std::chrono::nanoseconds delay)>
      Sleep{};
};

// Marks the connection that serves `ctx` as registered, once; does nothing
// when `ctx` carries no callback (it does not come from a supervisor).
void NotifyRegistered(const framework::context::Context& ctx);
// The signal of a graceful shutdown: a context that ends when the agent
// starts one. Null when `ctx` carries none.
const framework::context::Context* GracefulShutdown(const framework::context::Context& ctx);
// Children of `ctx` that carry the registration callback or the signal.
framework::context::Context WithRegistrationNotify(const framework::context::Context& ctx, std::function<void()> fn);
framework::context::Context WithGracefulShutdown(const framework::context::Context& ctx,
                                                 const framework::context::Context& signal);

class Supervisor {
 public:
  struct Slot;

  Supervisor(const framework::context::Context& ctx, connector::ConnectorPtr connector, net::h2::Handler handler,
             std::shared_ptr<agentmetrics::Metrics> metrics, std::int64_t connections, framework::async::Runtime& runtime,
             Backoff backoff = {});
  // Kills what still runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts one loop per slot and returns at once.
  void Run();
  bool IsReady() const { return activeConns_.load() > 0; }
  std::int32_t ActiveConnections() const { return activeConns_.load(); }
  // Graceful stop: no new attempts, GOAWAY on every connection, open
  // streams get `grace` to finish, then every connection is dropped. Returns
  // when every loop has ended. A second call only waits.
  void Shutdown(const framework::context::Context& ctx, std::chrono::nanoseconds grace);
  // Drops every connection at once; returns when every loop has ended.
  void Kill();

 private:
  struct AttemptState;
  // Counts running loops; blocking waits for the owner thread.
  class LoopCount {
   public:
    void Add();
    void Done();
    bool WaitFor(std::chrono::nanoseconds limit);

   private:
    std::mutex mu_;
    std::condition_variable zero_;
    int running_ = 0;
  };

  boost::asio::awaitable<void> RunLoop(std::size_t index);
  boost::asio::awaitable<Err> Attempt(Slot& slot, const std::shared_ptr<AttemptState>& state);
  void HardClose();
  void WaitLoops();

  connector::ConnectorPtr connector_;
  net::h2::Handler handler_;
  std::shared_ptr<agentmetrics::Metrics> metrics_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::int32_t> activeConns_{0};
  framework::context::Context shutdownCtx_;
  framework::context::CancelFunc cancel_;
  // Ends once, when a graceful shutdown begins (cancelling is idempotent).
  framework::context::Context gracefulCtx_;
  framework::context::CancelFunc closeGraceful_;
  framework::async::Runtime& runtime_;
  Backoff backoff_;
  LoopCount loops_;
  framework::async::TaskGroup tasks_;
};

using SupervisorPtr = std::shared_ptr<Supervisor>;

SupervisorPtr New(const framework::context::Context& ctx, connector::ConnectorPtr connector, net::h2::Handler handler,
                  std::shared_ptr<agentmetrics::Metrics> metrics, std::int64_t connections,
                  framework::async::Runtime& runtime, Backoff backoff = {});

}  // namespace tovik::tunnel::agent::supervisor
