/*
 * Turns the command line into a DevEdge configuration and drives the edge on one io_context. Main
 * parses the words and maps the outcome to an exit status; Run sets up the logger, checks the
 * address and token, builds the edge and spawns Serve, which starts it, waits for a signal and
 * stops it. Setup failures come back as an Err, while an exception leaving Serve is rethrown from
 * Run.
 */
#include "tools/devedge/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/http/hostport.hpp"

namespace tovik::devedge {
namespace {

namespace errors = framework::errors;
namespace logging = framework::logging;

constexpr std::string_view kServiceName = "tovik/devedge";

// The token of -token-file, without surrounding blanks and newlines.
Result<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(errors::Plain("cannot read the token file " + path));
  std::stringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  const auto first = token.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::unexpected(errors::Plain("the token file " + path + " is empty"));
  // The end is one past the last non-blank character: for " ab\n" first is 1 and the last is 2, so
  // the length is 2 + 1 - 1 = 2. Blanks inside the token stay.
  token = token.substr(first, token.find_last_not_of(" \t\r\n") + 1 - first);
  return token;
}

asio::awaitable<void> Serve(DevEdge& edge, asio::signal_set& signals) {
  edge.Start();
  // The error comes back as a value instead of an exception, so a failed wait still reaches Stop
  // and is logged as signal 0.
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  logging::Info({}, "stopping", logging::Int("signal", ec ? 0 : signal));
  co_await edge.Stop();
}

}  // namespace

Err Run(const Flags& flags) {
  if (Err err = logging::InitLogger({logging::WithLevel(flags.log_level), logging::WithFormat(flags.log_format),
                                     logging::WithServiceName(kServiceName)})) {
    return errors::Prefix("failed to initialize logger: ", err);
  }
  auto listen = net::http::SplitHostPort(flags.listen);
  if (!listen) return errors::Prefix("-listen: ", listen.error());
  auto port = net::http::ParsePort(listen->port);
  if (!port) return errors::Prefix("-listen: ", port.error());

  DevEdge::Config cfg;
  // An empty host means loopback here, not every interface.
  cfg.edge.address = listen->host.empty() ? "127.0.0.1" : listen->host;
  cfg.edge.port = *port;
  cfg.edge.alpn = flags.alpn;
  cfg.edge.cert_file = flags.cert_file;
  cfg.edge.key_file = flags.key_file;
  cfg.edge.public_address = flags.public_address;
  cfg.services = flags.services;
  // With a certificate file given, cert_out is ignored and the edge gets an empty path.
  cfg.cert_out = flags.cert_file.empty() ? flags.cert_out : "";
  cfg.state_file = flags.state_file;
  cfg.metadata_port = flags.metadata_port;
  cfg.admin_port = flags.admin_port;
  if (!flags.token_file.empty()) {
    auto token = ReadToken(flags.token_file);
    if (!token) return token.error();
    cfg.token = std::move(*token);
  }

  asio::io_context io(1);
  auto edge = DevEdge::New(io.get_executor(), std::move(cfg));
  if (!edge) return edge.error();
  // Registered before Serve runs, so a signal arriving while the edge starts is queued for the
  // later wait.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::exception_ptr failure;
  // An exception is kept here rather than thrown through io.run(), which returns only once no work
  // is left on the context.
  asio::co_spawn(io, Serve(**edge, signals), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  // Destroyed while io still exists, and before a kept exception is rethrown.
  edge->reset();
  if (failure) std::rethrow_exception(failure);
  logging::Info({}, "dev edge stopped");
  return nullptr;
}

int Main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "tovik-devedge";
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagsResult parsed = ParseFlags(args);
  if (auto status = framework::flags::Finish(parsed.outcome, parsed.error, Usage(program))) return *status;
  if (Err err = Run(parsed.flags)) {
    logging::Error({}, "dev edge exited with error", logging::ErrAttr(err));
    return 1;
  }
  return 0;
}

}  // namespace tovik::devedge
