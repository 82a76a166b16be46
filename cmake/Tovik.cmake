# Build settings shared by every target, and the helpers that declare the
# module libraries and test executables.

# Every target compiles with the same definitions, so that one precompiled
# header serves them all: Asio, Asio SSL and Beast are compiled once, in
# src/net/asio; fmt is Debian's shared library. Asio recycles the memory of
# handlers per thread, 4 blocks per kind here: every allocation and every
# free scans those slots, which cost more than the malloc it saves once a
# cache holds 32, and jemalloc serves the rest of a burst quickly.
# Coroutine frames skip that cache and go to operator new: their sizes vary
# so much that a cached block rarely fits the next frame, and each miss then
# paid a scan, a free and an aligned allocation, jemalloc's slow path.
add_library(tovik_settings INTERFACE)
target_compile_definitions(tovik_settings INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=4
  BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
target_link_libraries(tovik_settings INTERFACE Boost::headers fmt::fmt)

# Precompiled headers (cmake/pch): two for the libraries and two for test
# code, with and without Asio (whose headers need the Asio library linked),
# each compiled once and reused by every target of its kind. Off by default
# under ccache, which caches nothing that uses a precompiled header unless
# told to be sloppy about it; off for compilers other than GCC, which reject
# a header precompiled with other definitions instead of ignoring it.
set(tovik_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(tovik_pch_default OFF)
endif()
option(TOVIK_PCH "Precompiled headers for libraries and tests" ${tovik_pch_default})

# Unity builds: a target's sources are compiled a batch at a time as one
# file, so the Asio, Beast and coroutine templates they share are
# instantiated and optimized once per batch instead of once per file. A
# clean build takes about a third less time; an edit recompiles its whole
# batch, so day-to-day work may prefer -DTOVIK_UNITY=OFF. Sources of one
# target must then not define the same file-local names.
option(TOVIK_UNITY "Compile each target's sources in batches" ON)
set(CMAKE_UNITY_BUILD ${TOVIK_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# GCC takes a .cpp included into a batch for a header and then warns that a
# coroutine frame holds a type of the file's anonymous namespace; that is
# only a fault in a real header, which a batch cannot tell apart.
if(TOVIK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tovik_settings INTERFACE -Wno-subobject-linkage)
endif()

# The allocator of the programs that carry traffic (the agent and the
# engine's benchmark server): jemalloc, as Debian builds nghttpx and nghttpd.
# Under glibc's malloc every allocation past its small-size caches (coroutine
# frames of the handlers, TLS record buffers) goes through the shared bins,
# about a tenth of the agent's instructions per proxied request. Not with
# sanitizers or fuzzing, which bring allocators of their own.
set(tovik_jemalloc_default ON)
if(TOVIK_SANITIZE OR TOVIK_FUZZ)
  set(tovik_jemalloc_default OFF)
endif()
option(TOVIK_JEMALLOC "Link the agent and the engine benchmark with jemalloc" ${tovik_jemalloc_default})
add_library(tovik_allocator INTERFACE)
if(TOVIK_JEMALLOC)
  find_library(TOVIK_JEMALLOC_LIBRARY jemalloc)
  if(NOT TOVIK_JEMALLOC_LIBRARY)
    message(FATAL_ERROR "jemalloc not found: install libjemalloc-dev (make deps) or configure with -DTOVIK_JEMALLOC=OFF")
  endif()
  # Linked even where no symbol of it is referenced by name: it takes over
  # malloc for the whole process.
  target_link_libraries(tovik_allocator INTERFACE "-Wl,--push-state,--no-as-needed" ${TOVIK_JEMALLOC_LIBRARY}
                        "-Wl,--pop-state")
endif()

# Compile options of test code: the test bodies are compiled for debugging
# rather than speed (-Og takes a third less time than -O2 on coroutine-heavy
# tests); the libraries under test keep the build's optimization.
set(TOVIK_TEST_COMPILE_OPTIONS -Og)
# Test code is compiled without line tables, a twentieth of its compile
# time: a failing test names its own file and line, and the libraries keep
# theirs. The sanitizer builds keep them, for their reports' stack traces.
if(NOT TOVIK_SANITIZE)
  list(APPEND TOVIK_TEST_COMPILE_OPTIONS -g0)
endif()
# Modules off the data path (tovik_library's COLD) run a few times per
# connection or per process: -O1 compiles their coroutines in about a fifth
# less time than -O2 and costs nothing a user can measure.
set(TOVIK_COLD_COMPILE_OPTIONS -O1)

if(TOVIK_PCH)
  # (CMake adds -Winvalid-pch: a header that cannot be used, being made with
  # other flags, is a warning rather than a silently slow compile.)
  set(tovik_pch_source ${CMAKE_BINARY_DIR}/tovik_pch.cpp)
  file(CONFIGURE OUTPUT ${tovik_pch_source} CONTENT "// Owner of a precompiled header.\n")
  foreach(kind library library_asio test test_asio)
    add_library(tovik_pch_${kind} OBJECT ${tovik_pch_source})
    target_link_libraries(tovik_pch_${kind} PRIVATE tovik_settings)
    target_precompile_headers(tovik_pch_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.hpp)
  endforeach()
  foreach(kind test test_asio)
    target_link_libraries(tovik_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(tovik_pch_${kind} PRIVATE ${TOVIK_TEST_COMPILE_OPTIONS})
  endforeach()
endif()

# Sets `out` to whether `target` links `wanted`, directly or through others.
function(tovik_links_to out target wanted)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    if(t STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(interface_libs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs interface_libs)
      if(lib AND NOT lib MATCHES "-NOTFOUND$")
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Called once every module is declared: gives each library and test target
# the header of its kind with Asio when it links Asio, the one without
# otherwise. (Asio's own library takes the one without: it compiles Asio.)
function(tovik_assign_precompiled_headers)
  if(NOT TOVIK_PCH)
    return()
  endif()
  foreach(kind library test)
    get_property(targets GLOBAL PROPERTY TOVIK_${kind}_CODE_TARGETS)
    foreach(target IN LISTS targets)
      tovik_links_to(uses_asio ${target} tovik_net_asio)
      if(uses_asio AND NOT target STREQUAL "tovik_net_asio")
        target_precompile_headers(${target} REUSE_FROM tovik_pch_${kind}_asio)
      else()
        target_precompile_headers(${target} REUSE_FROM tovik_pch_${kind})
      endif()
    endforeach()
  endforeach()
endfunction()

# tovik_library(<target> SOURCES <files...> [DEPS <targets...>] [TESTING|COLD])
# One static library per module; src/ is the include root for everyone.
# TESTING marks helpers for tests only: compiled like test code. COLD marks
# a module no request or byte of traffic passes through (start-up, the
# control plane, credentials, the observability server): compiled with
# TOVIK_COLD_COMPILE_OPTIONS.
function(tovik_library name)
  cmake_parse_arguments(A "TESTING;COLD" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tovik_settings ${A_DEPS})
  if(A_TESTING)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC GTest::gtest GTest::gmock)
    target_compile_options(${name} PRIVATE ${TOVIK_TEST_COMPILE_OPTIONS})
    set_property(GLOBAL APPEND PROPERTY TOVIK_test_CODE_TARGETS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY TOVIK_library_CODE_TARGETS ${name})
  endif()
  if(A_COLD)
    target_compile_options(${name} PRIVATE ${TOVIK_COLD_COMPILE_OPTIONS})
  endif()
endfunction()

# tovik_test(<target> SOURCES <files...> [DEPS <targets...>])
# A GoogleTest executable whose cases CTest runs one by one.
function(tovik_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tovik_settings ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${TOVIK_TEST_COMPILE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY TOVIK_test_CODE_TARGETS ${name})
  set(properties TIMEOUT 300)
  if(name IN_LIST TOVIK_THREADED_TESTS)
    list(APPEND properties LABELS threads)
    add_dependencies(tovik_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
