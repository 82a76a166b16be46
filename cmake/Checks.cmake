# Sanitizer and fuzzing builds. Each lives in a build directory of its own
# (the Makefile's check, check-tsan and fuzz targets configure them).

# Sanitizers every target is compiled and linked with, as -fsanitize takes
# them: "address,undefined" for the checked test suite, "thread" for the
# ThreadSanitizer run. Any finding ends the process (no recovery). -O1 (it
# comes after the build type's -O2): with ASan and UBSan, g++ 12 spends 1.7
# times the CPU of a plain -O2 compile instead of 2.3 times, which keeps CI
# within its time.
set(TOVIK_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")
if(TOVIK_SANITIZE)
  add_compile_options(-O1 -fsanitize=${TOVIK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOVIK_SANITIZE})
  # At -O1 g++ 12 takes Asio's coroutine frames, which the frame's own
  # operator new and delete take from and give back to the thread's cache
  # (aligned_alloc and free underneath), for a mismatched pair. AddressSanitizer
  # checks the real pairing of every allocation as the tests run.
  add_compile_options(-Wno-mismatched-new-delete)
  # Tests that bound a process's memory skip the bound: the sanitizers'
  # redzones and quarantine of freed blocks say nothing of the agent's own use.
  add_compile_definitions(TOVIK_SANITIZED=1)
endif()

# Coverage-guided fuzzing with libFuzzer: needs clang (clang++-19 from
# Debian; clang 14 cannot compile libstdc++ 12's <expected>). Every object
# carries the fuzzer's coverage instrumentation plus ASan and UBSan; only the
# fuzz targets link libFuzzer's main.
option(TOVIK_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(TOVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVIK_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Test executables of modules whose state is shared between threads: they
# carry the label "threads" and are what the target tovik_threaded_tests
# builds: the ThreadSanitizer run builds and runs only these.
# A module that gains cross-thread state adds its test target here.
set(TOVIK_THREADED_TESTS
  tovik_framework_context_test
  tovik_framework_async_test
  tovik_framework_lifecycle_test
  tovik_framework_logging_test
  tovik_framework_metrics_test
  tovik_framework_http_test
  tovik_net_h2_test
  tovik_tunnel_agent_connector_test
  tovik_tunnel_agent_dialer_test
  tovik_tunnel_agent_supervisor_test
  tovik_tunnel_agent_control_handler_test
  tovik_app_test
  tovik_app_agent_test
  tovik_test_edge_test
  tovik_sdk_auth_test
  tovik_sdk_conn_test
  tovik_auth_test)
add_custom_target(tovik_threaded_tests)
