#include "cmd/agent/run.hpp"

#include <functional>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/build_info.hpp"
#include "config/agent_config.hpp"
#include "framework/config/config.hpp"
#include "framework/errors/error.hpp"
#include "deps/deps.hpp"
#include "framework/lifecycle/lifecycle.hpp"
#include "framework/logging/logging.hpp"
#include "tunnel/common/protocol/protocol.hpp"
#include "nid/nid.hpp"

namespace tovik::cmd::agent {
namespace {

namespace errors = framework::errors;
namespace logging = framework::logging;
namespace context = framework::context;
namespace lifecycle = framework::lifecycle;

struct SearchList {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// The -config value made absolute and cleaned, split into its directory and
// file name; the default search list when it is empty.
Result<SearchList> ConfigSearchList(const std::string& flag) {
  if (flag.empty()) return SearchList{config::DefaultConfigDirs(), config::DefaultConfigFiles()};
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(flag, ec);
  if (ec) return std::unexpected(errors::Wrap(errors::FromCode(ec), "failed to get absolute path of config file"));
  const std::filesystem::path clean = abs.lexically_normal();
  std::string file = clean.filename().string();
  std::filesystem::path dir = clean.parent_path();
  if (file.empty()) {  // a path ending in a separator names its last directory
    file = dir.filename().string();
    dir = dir.parent_path();
  }
  return SearchList{{dir.string()}, {file}};
}

void LogBuildInfo(const context::Context& ctx, std::string_view service) {
  logging::Info(ctx, "starting service", logging::String("service", std::string(service)),
                logging::String("version", std::string(tunnel::common::protocol::AgentVersion)),
                logging::String("git", kBuildRevision), logging::String("commit", kBuildRevision),
                logging::String("build_date", kBuildDate));
}

// One Warn record per APP_ variable that named a configuration key but had no
// effect: an operator who sets APP_METRICS_PORT for a file without
// metrics.port would otherwise wonder why the port did not change.
void LogIgnoredEnvironment(const context::Context& ctx, const framework::config::LoadNotes& notes) {
  for (const auto& ignored : notes.IgnoredEnv) {
    logging::Warn(ctx, "environment variable ignored: no configuration file sets its key",
                  logging::String("variable", ignored.Name), logging::String("key", ignored.Key),
                  logging::String("fix", "put " + ignored.Key + " in the configuration file"));
  }
}

}  // namespace

Err Run(const Flags& flags) {
  // Declared first, so that it goes last: the container (in the context)
  // holds components with sockets and timers on the runtime's workers.
  std::shared_ptr<framework::async::Runtime> workers;
  // Signals are caught from here on; the context also carries the container.
  auto [ctx, stop_signals] = lifecycle::InterruptContext();
  struct StopSignals {
    std::function<void()>& stop;
    ~StopSignals() { stop(); }
  } stop_on_return{stop_signals};

  auto search = ConfigSearchList(flags.config);
  if (!search) return search.error();

  framework::config::LoadNotes notes;
  auto cfg = config::LoadAgentConfig(search->dirs, search->files, &notes);
  if (!cfg) return errors::Wrap(cfg.error(), "failed to parse config");
  config::Normalize(*cfg);
  if (Err err = config::Validate(*cfg)) return errors::Wrap(err, "config validation failed");

  if (Err err = logging::InitLogger({logging::WithLevel(cfg->Logging.Level), logging::WithFormat(cfg->Logging.Format),
                                     logging::WithAddSource(true), logging::WithServiceName(kServiceName)})) {
    return errors::Wrap(err, "failed to initialize logger");
  }
  LogBuildInfo(ctx, kServiceName);
  LogIgnoredEnvironment(ctx, notes);

  workers = std::make_shared<framework::async::Runtime>();
  deps::SetupAgentDependencies(ctx, *cfg, workers);
  auto apps = deps::BuildApplications(ctx, *cfg);
  if (!apps) return apps.error();

  lifecycle::Entrypoint entrypoint = lifecycle::NewEntrypoint(ctx, *apps);
  entrypoint.RunForever(ctx);
  entrypoint.Close(ctx);
  // The components are closed: the workers finish what they still have.
  auto [close_ctx, cancel] = context::WithTimeout(context::Background(), lifecycle::kCloseTimeout);
  Err err = workers->Close(close_ctx);
  cancel();
  if (err) return errors::Wrap(err, "failed to stop workers");
  return {};
}

int Main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "tovik-agent";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagsResult parsed = ParseFlags(args);
  if (auto status = framework::flags::Finish(parsed.outcome, parsed.error, Usage(program))) return *status;
  nid::MustValidateTunnelType();
  if (Err err = Run(parsed.flags)) {
    logging::Error(framework::context::Context(), "service exited with error", logging::ErrAttr(err));
    return 1;
  }
  return 0;
}

}  // namespace tovik::cmd::agent
