#pragma once

// The general-purpose HTTP application: a server from NewServer that the
// lifecycle entry point starts and stops like any other application.
//
//   auto app = std::make_shared<http::App>(cfg, http::NewServer(register_routes));
//   Err err = app->Start();   // listens on cfg.Address:cfg.Port, serves in the background
//   app->Addr();              // the bound address, "127.0.0.1:29147" or "[::1]:29147"
//   err = app->Stop();        // graceful, bounded by cfg.StopTimeout
//
// Start: "http server already started" when started; the listener's error
// (port in use, address not available) leaves it not started. Records:
// "starting http server", "listening http on: <address>", and "failed to run
// http server" (`err`) when serving ends with an error, e.g. TLS files that
// cannot be read (Start has succeeded then; the endpoint is not served).
// Stop: nothing when not started; "failed to stop http server" when requests
// are still running after StopTimeout (the application stays started).
//
// Thread safety: Start and Stop exclude each other and may be called from any
// thread.

#include <memory>
#include <string>

#include "framework/errors/err.hpp"
#include "framework/http/config.hpp"
#include "framework/http/server.hpp"
#include "framework/lifecycle/lifecycle.hpp"
#include "framework/lifecycle/start_lock.hpp"

namespace tovik::framework::http {

class App : public lifecycle::IApp {
 public:
  App(Config cfg, std::unique_ptr<Server> server);

  Err Start() override;
  Err Stop() override;

  // The address the listener is bound to; empty when not started.
  std::string Addr() const;
  const Config& Cfg() const { return cfg_; }

 private:
  Config cfg_;
  mutable lifecycle::StartLock start_lock_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

// "host:port", the host in square brackets when it holds a colon.
std::string ListenAddress(const Config& cfg);

}  // namespace tovik::framework::http
