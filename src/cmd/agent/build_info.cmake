# Writes OUTPUT, the definitions of build_info.hpp: the git revision of
# SOURCE_DIR and the current time. Run just before the agent is linked:
#   cmake -DSOURCE_DIR=<src> -DOUTPUT=<file.cpp> -P build_info.cmake
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT revision)
  set(revision "unknown")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT} "// Generated when the agent is linked; see build_info.cmake.
#include \"cmd/agent/build_info.hpp\"
namespace tovik::cmd::agent {
const char kBuildRevision[] = \"${revision}\";
const char kBuildDate[] = \"${date}\";
}  // namespace tovik::cmd::agent
")
