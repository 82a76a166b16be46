/*
 * Gives a server a start and stop lifecycle. Start binds, begins serving and keeps the bound
 * address; Stop shuts down and clears it. The start lock guards the address and also remembers
 * whether the application is started.
 */
#include "framework/http/app.hpp"

#include <mutex>
#include <shared_mutex>

#include "framework/logging/logging.hpp"
#include "net/http/hostport.hpp"

namespace tovik::framework::http {

App::App(Config cfg, std::unique_ptr<Server> server) : cfg_(std::move(cfg)), server_(std::move(server)) {}

std::string ListenAddress(const Config& cfg) { return net::http::JoinHostPort(cfg.Address, std::to_string(cfg.Port)); }

Err App::Start() {
  std::lock_guard guard(start_lock_);
  if (start_lock_.IsStarted()) return errors::Plain("http server already started");
  logging::Info(context::Background(), "starting http server");
  // Binding comes first, so a failure returns before anything is served or marked as started.
  auto bound = server_->Listen(ListenAddress(cfg_));
  if (!bound) return bound.error();
  std::optional<TLSFiles> tls;
  if (cfg_.TLS.Enabled) tls = TLSFiles{cfg_.TLS.CertFile, cfg_.TLS.KeyFile};
  server_->Serve(std::move(tls));
  addr_ = *bound;
  logging::Info(context::Background(), "listening http on: " + addr_);
  start_lock_.Start();
  return {};
}

Err App::Stop() {
  std::lock_guard guard(start_lock_);
  if (!start_lock_.IsStarted()) return {};
  // On failure the started mark and the address stay, so Stop can be called again.
  if (server_->Shutdown(cfg_.StopTimeout)) return errors::Plain("failed to stop http server");
  start_lock_.Stop();
  logging::Debug(context::Background(), "http server stopped", logging::String("addr", addr_));
  addr_.clear();
  return {};
}

std::string App::Addr() const {
  std::shared_lock guard(start_lock_);
  return addr_;
}

}  // namespace tovik::framework::http
