#include "framework/lifecycle/lifecycle.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <typeinfo>

#include "framework/logging/logging.hpp"

namespace tovik::framework::lifecycle {
namespace {

namespace asio = boost::asio;

// SIGINT and SIGTERM, caught on an io_context of their own that the thread
// blocked in RunForever runs: no thread of its own. While it exists the
// signals' default action (ending the process) is replaced: the first
// signal calls `on_first`, later ones are absorbed, also while nobody runs
// the io_context (during start-up and shutdown they wait, harmlessly).
class SignalLoop {
 public:
  explicit SignalLoop(std::function<void()> on_first) : signals_(io_, SIGINT, SIGTERM), on_first_(std::move(on_first)) {
    Arm();
  }
  ~SignalLoop() { Stop(); }
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  asio::io_context& IO() { return io_; }
  bool Signalled() const { return signalled_; }
  // Gives the signals their default action back.
  void Stop() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    signals_.clear(ignored);
  }

 private:
  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!signalled_) {
        signalled_ = true;
        if (on_first_) on_first_();
      }
      Arm();
    });
  }

  asio::io_context io_{1};
  asio::signal_set signals_;
  std::function<void()> on_first_;
  bool signalled_ = false;
};

// The interrupt context's signal loop, found by RunForever.
inline const context::Key<std::shared_ptr<SignalLoop>> kSignalLoop;

Err Each(const AppList& apps, Err (IApp::*op)()) {
  std::vector<Err> errs;
  for (const auto& app : apps) {
    if (!app) continue;
    if (Err err = ((*app).*op)()) errs.push_back(std::move(err));
  }
  return errors::Join(errs);
}

}  // namespace

Err Start(const AppList& apps) { return Each(apps, &IApp::Start); }

Err Stop(const AppList& apps) { return Each(apps, &IApp::Stop); }

Entrypoint NewEntrypoint(const context::Context& ctx, AppList services) {
  Entrypoint entry(std::move(services));
  for (const auto& app : entry.Services()) {
    if (!app) continue;
    if (Err err = di::InvokeStruct(ctx, app.get())) {
      logging::Fatal(ctx, "failed to invoke service", logging::ErrAttr(err),
                     logging::String("service", di::Demangle(typeid(*app))));
    }
  }
  if (Err err = Start(entry.Services())) {
    logging::Fatal(ctx, "failed to start services", logging::ErrAttr(err));
  }
  return entry;
}

Err Entrypoint::RunForever(const context::Context& ctx) {
  // The interrupt context's signals, or a watch of our own; either way this
  // thread runs it until a signal or the end of ctx.
  std::shared_ptr<SignalLoop> loop;
  if (const auto* found = ctx.Value(kSignalLoop)) {
    loop = *found;
  } else {
    loop = std::make_shared<SignalLoop>(nullptr);
  }
  asio::io_context& io = loop->IO();
  auto work = asio::make_work_guard(io);
  bool done = false;
  auto registration = ctx.OnDone(io.get_executor(), [&done] { done = true; });
  io.restart();
  while (!done && !loop->Signalled()) io.run_one();
  return {};
}

void Entrypoint::Close(const context::Context& ctx) {
  di::Injector injector = di::FromContext(ctx);
  // Made before the applications stop: their stop time counts against it.
  // Not derived from ctx, which a signal has usually cancelled already.
  auto [close_ctx, cancel] = context::WithTimeout(context::Background(), kCloseTimeout);
  Err stop_err = Stop(services_);
  Err close_err = injector.Close(close_ctx);
  if (stop_err || close_err) {
    logging::Fatal(ctx, "failed to close entrypoint", logging::ErrAttr(errors::Join({stop_err, close_err})));
  }
  cancel();
}

std::pair<context::Context, std::function<void()>> InterruptContext() {
  auto [cancellable, cancel] = context::WithCancel(di::Context(context::Background()));
  auto loop = std::make_shared<SignalLoop>([cancel = cancel] { cancel(); });
  context::Context ctx = context::WithValue(cancellable, kSignalLoop, loop);
  return {ctx, [loop, cancel = cancel] {
            loop->Stop();
            cancel();
          }};
}

}  // namespace tovik::framework::lifecycle
