/*
 * Hands the command line to Main and exits with its status.
 */
#include "tools/devedge/run.hpp"

int main(int argc, char** argv) { return tovik::devedge::Main(argc, argv); }
