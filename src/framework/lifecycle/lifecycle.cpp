#include "framework/lifecycle/lifecycle.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "framework/logging/logging.hpp"

namespace tovik::framework::lifecycle {
namespace {

namespace asio = boost::asio;

// Watches SIGINT and SIGTERM on a thread of its own. While it exists the
// signals' default action (ending the process) is replaced: the first signal
// calls `on_signal`, later ones are absorbed.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal)
      : on_signal_(std::move(on_signal)), signals_(io_, SIGINT, SIGTERM) {
    Arm();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void Stop() {
    std::call_once(stopped_, [this] {
      io_.stop();
      if (thread_.joinable()) thread_.join();
      boost::system::error_code ignored;
      signals_.clear(ignored);
    });
  }

 private:
  void Arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (on_signal_) {
        auto fn = std::move(on_signal_);
        on_signal_ = nullptr;
        fn();
      }
      Arm();
    });
  }

  std::function<void()> on_signal_;
  asio::io_context io_;
  asio::signal_set signals_;
  std::thread thread_;
  std::once_flag stopped_;
};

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
  auto [watched, cancel] = context::WithCancel(ctx);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  SignalWatch watch([cancel] { cancel(); });
  auto registration = watched.OnDone([done] {
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  {
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->done; });
  }
  watch.Stop();
  cancel();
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
  auto [ctx, cancel] = context::WithCancel(di::Context(context::Background()));
  auto watch = std::make_shared<SignalWatch>([cancel] { cancel(); });
  return {ctx, [watch, cancel] {
            watch->Stop();
            cancel();
          }};
}

}  // namespace tovik::framework::lifecycle
