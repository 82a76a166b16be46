#pragma once

// The agent's process entry and start-up sequence.
//
// Main parses the command line (exit 2 on a malformed one, 0 after -h), then
// Run loads, normalises and validates the configuration, sets up logging,
// writes the "starting service" record and runs until SIGINT or SIGTERM.
// Any error Run returns becomes one "service exited with error" record and
// exit status 1.
//
// Thread safety: called once, from the main thread.

#include "cmd/agent/flags.hpp"
#include "framework/errors/err.hpp"

namespace tovik::cmd::agent {

inline constexpr const char* kServiceName = "tovik/agent";

// Start-up and the whole life of the program; no error after a clean
// shutdown.
Err Run(const Flags& flags);

// The process entry; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tovik::cmd::agent
