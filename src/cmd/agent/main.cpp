/*
 * Passes the command line to the agent and returns its exit status.
 */
#include "cmd/agent/run.hpp"

int main(int argc, char** argv) { return tovik::cmd::agent::Main(argc, argv); }
