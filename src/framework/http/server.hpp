#pragma once

// A small HTTP/1.1 server for operators' endpoints (metrics, health,
// readiness): a path router with middlewares, served by Boost.Beast on an
// executor it is given (a runtime worker), plain or with TLS from PEM files,
// with graceful shutdown. It is not on the tunnel's data path: handlers are
// plain functions that fill a buffered response; they run on that executor
// and must not block it.
//
//   auto server = http::NewServer([](http::Router& r) {
//     r.Get("/healthz", [](http::ResponseWriter& w, http::Request&) {
//       w.WriteHeader(200);
//       w.Write("ok\n");
//     });
//   }, runtime.Executor(i));
//   auto addr = server->Listen("127.0.0.1:0");     // the bound address, "127.0.0.1:40123"
//   server->Serve(std::nullopt);                   // or TLSFiles{cert, key}
//   Err err = server->Shutdown(5s);                // graceful: waits for active requests
//
// `NewServer` installs the standard middlewares before the routes, outermost
// first: panic recovery (an exception escaping a handler is printed on
// standard error and answered 500), real client address (True-Client-IP,
// X-Real-IP, first X-Forwarded-For entry), request ID (X-Request-Id or a
// generated one, see RequestIDFromContext), trace injection and the
// `request_id` attribute on log records written with the request's context.
//
// Routes match the path exactly. A path registered for GET only answers
// another method with 405; an unknown path gets 404 "404 page not found\n".
// A response body without a Content-Type is labelled
// "text/plain; charset=utf-8".
//
// Thread safety: Listen, Serve and Shutdown may be called from any thread
// but a runtime worker (Shutdown blocks until the server's executor has
// done it), not concurrently with each other; Listen only while not
// serving. Everything else runs on the server's executor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/http/headers.hpp"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace tovik::framework::http {

// Header fields: the shared map of net/http (canonical names, values in
// order).
using Headers = net::http::Headers;

// One request as the handler sees it.
// Thread safety: belongs to the request's handler.
struct Request {
  std::string Method;
  std::string Target;  // path and query as received
  Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "ip:port", or the client address a proxy reported
  context::Context Ctx;

  // Target without the query.
  std::string_view Path() const;
};

// The buffered response of one request.
// Thread safety: belongs to the request's handler.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // The first call sets the status; later ones are ignored.
  void WriteHeader(int status);
  // Appends to the body; sends status 200 first when none was set.
  void Write(std::string_view data);

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // Forgets everything written so far.
  void Reset();

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thread safety: built before serving, then read-only.
class Router {
 public:
  // Installs a middleware; after a route has been added this is a programming
  // error that aborts.
  void Use(Middleware middleware);
  // Every method.
  void Handle(std::string path, Handler handler);
  // GET only; another method is answered 405.
  void Get(std::string path, Handler handler);

  // Runs the middlewares and the route.
  void ServeHTTP(ResponseWriter& w, Request& r);

 private:
  struct Route {
    Handler handler;
    bool get_only;
  };
  void Dispatch(ResponseWriter& w, Request& r) const;

  std::vector<Middleware> middlewares_;
  std::vector<std::pair<std::string, Route>> routes_;
  Handler chain_;
};

// The request ID that the request-ID middleware stored, or empty.
std::string RequestIDFromContext(const context::Context& ctx);

// The standard middlewares (installed by NewServer in this order).
Middleware Recoverer();
Middleware RealIP();
Middleware RequestID();
Middleware InjectTrace();
Middleware RequestIDAttr();

struct TLSFiles {
  std::string CertFile;
  std::string KeyFile;
};

// Thread safety: see the header comment.
class Server {
 public:
  Server(std::unique_ptr<Router> router, const boost::asio::any_io_executor& ex);
  // Closes every connection at once; what still runs on the executor ends
  // there on its own. Destroy the server before its executor's io_context.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& GetRouter();

  // Opens a listener on "host:port" (an IPv6 literal in brackets; a host
  // name listens on its first address, IPv4 preferred). Returns the bound
  // address. The error text reads "listen tcp <address>: <op>: <reason>".
  Result<std::string> Listen(const std::string& address);
  // Serves the open listener on the server's executor, with TLS when files are
  // given. When serving ends with an error (the TLS files cannot be loaded,
  // the listener fails) an Error record "failed to run http server" is
  // written and the listener closed.
  void Serve(std::optional<TLSFiles> tls);
  // Stops accepting, closes idle connections and waits for active requests
  // to finish, for at most `timeout`. Error: "timed out" when requests are
  // still running then (they go on; a later Shutdown waits again).
  Err Shutdown(std::chrono::nanoseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the tasks on the executor
};

// A server whose router has the standard middlewares and then the routes
// that `register_routes` adds.
std::unique_ptr<Server> NewServer(const std::function<void(Router&)>& register_routes,
                                  const boost::asio::any_io_executor& ex);

}  // namespace tovik::framework::http
