#pragma once

// The dev edge program: flags, logger, the edge on one thread until SIGINT
// or SIGTERM, which closes every listener and agent connection.

#include "framework/errors/err.hpp"
#include "tools/devedge/flags.hpp"

namespace tovik::devedge {

Err Run(const Flags& flags);
// Exit status: 0, 1 when Run failed, 2 for a bad command line.
int Main(int argc, char** argv);

}  // namespace tovik::devedge
