#pragma once

// Applications and the process entry point: applications are injected and
// started in order, run until SIGINT or SIGTERM, and are stopped in the same
// order, after which the dependency container closes what it built.
//
//   auto [ctx, stop_signals] = lifecycle::InterruptContext();   // carries a container
//   ... register providers in ctx (di::Provide) ...
//   auto entry = lifecycle::NewEntrypoint(ctx, {observability, agent});  // fatal on failure
//   entry.RunForever(ctx);          // blocks until a signal (or ctx ends)
//   entry.Close(ctx);               // stop apps, close container; fatal on failure
//   stop_signals();
//
// Fatal conditions write one Error record and end the process with status 1:
// "failed to invoke service" (`err`, `service`), "failed to start services"
// (`err`), "failed to close entrypoint" (`err`: stop error, then close error).
//
// Thread safety: NewEntrypoint, RunForever and Close run on the start-up
// thread one after another. Start and Stop of the list call the applications
// from the calling thread.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/di/di.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::lifecycle {

// A long-running application.
// Thread safety: up to the implementation; the entry point calls Start and
// Stop from one thread.
class IApp {
 public:
  virtual ~IApp() = default;
  // Begins work and returns promptly, leaving background tasks running.
  virtual Err Start() = 0;
  // Ends work; may block until done. An application whose work runs on
  // runtime workers blocks with async::RunBlocking (framework/async).
  virtual Err Stop() = 0;
  // Lists the members the container fills before Start (see di::Fields).
  // None by default.
  virtual void InjectFields(di::Fields& fields) { (void)fields; }
};

using AppList = std::vector<std::shared_ptr<IApp>>;

// Calls Start of every present application in order, also after a failure;
// the errors joined, one per line.
Err Start(const AppList& apps);
// Calls Stop of every present application in the same order as Start.
Err Stop(const AppList& apps);

// The deadline given to the container's close functions, counted from the
// moment Close begins (so the applications' stop time counts against it).
inline constexpr std::chrono::seconds kCloseTimeout{5};

// Thread safety: see the header comment.
class Entrypoint {
 public:
  explicit Entrypoint(AppList services) : services_(std::move(services)) {}

  // Blocks until ctx ends or the process receives SIGINT or SIGTERM, taking
  // in the signals of the interrupt context ctx comes from on the calling
  // thread (or watching them itself for another ctx). Never fails.
  Err RunForever(const context::Context& ctx);
  // Stops the applications, then closes the container that ctx carries under
  // a fresh 5-second deadline; a failure of either is fatal.
  void Close(const context::Context& ctx);

  const AppList& Services() const { return services_; }

 private:
  AppList services_;
};

// Injects every application (di::InvokeStruct) and starts them all; does not
// return on failure.
Entrypoint NewEntrypoint(const context::Context& ctx, AppList services);

// A context that carries a dependency container and is cancelled when the
// process receives SIGINT or SIGTERM, and the function that stops the signal
// watch and cancels the context. Until that function is called, further
// signals are absorbed, so a second interrupt during shutdown does not end
// the process. No thread watches: the signals are taken in by the thread in
// RunForever (a signal during start-up ends RunForever at once).
std::pair<context::Context, std::function<void()>> InterruptContext();

}  // namespace tovik::framework::lifecycle
