BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Extra options for the first configuration, e.g. CMAKE_ARGS=-DTOVIK_PCH=OFF.
CMAKE_ARGS ?=
# Checks (and installs when missing) the packages of the lists named after it;
# stamps in the build directory make a repeated check nearly free.
DEPS = @bash scripts/install-deps.sh --stamp-dir $(BUILD_DIR)/.deps
# Sanitizer and fuzzing builds, each in a directory of its own.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-19
# make fuzz TARGET=<config|nid|h2_server> SECONDS=<run time>
TARGET ?= h2_server
SECONDS ?= 60

# Every finding ends the test at once; leaks are findings.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
# Tests left out of `make check` (a ctest -E regex) while a known finding is
# being fixed elsewhere; say here which finding, and empty it once fixed.
# None today.
CHECK_EXCLUDE ?=

.PHONY: deps configure build test check check-tsan fuzz demo bench clean

# Every package: build, test and bench lists.
deps:
	$(DEPS) build test bench

# Configures once; afterwards the build itself re-runs CMake when a
# CMakeLists.txt changes.
configure:
	$(DEPS) build
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(DEPS) test
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
check: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DTOVIK_SANITIZE=address,undefined > /dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@$(if $(CHECK_EXCLUDE),echo "make check: known failures left out: $(CHECK_EXCLUDE)")
	@cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) $(if $(CHECK_EXCLUDE),-E '$(CHECK_EXCLUDE)')

# The tests of modules with threads under ThreadSanitizer. The identity
# client's calls run inside grpc++, which Debian builds (with its abseil and
# the OpenSSL it drives) without ThreadSanitizer: their own atomics are
# invisible to it and it reports races inside them. Those calls' tests run
# in the other two checks. So does the test whose signal comes from another
# thread while the main thread is between two calls: ThreadSanitizer defers
# such a signal and, now and then, never runs its handler (seen with strace:
# the main thread takes SIGINT, processes its deferred signals, and Asio's
# handler never writes to its pipe), so the test hangs in about one full
# run in ten; 1,800 runs of the plain build under load never did.
TSAN_EXCLUDE ?= ^((SDKTest|IAMTokenProviderTest)\.|InterruptTest\.RunForeverWatchesSignalsItselfForAnotherContext$$)
check-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DTOVIK_SANITIZE=thread > /dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target tovik_threaded_tests
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L threads $(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)')

# One fuzz target under libFuzzer for SECONDS seconds, at low priority. New
# inputs go to $(FUZZ_DIR)/corpus/$(TARGET), findings to
# $(FUZZ_DIR)/findings/$(TARGET) (an input running over 25 s counts as a
# hang); the seeds in fuzz/$(TARGET)/corpus are only read.
fuzz:
	$(DEPS) fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DTOVIK_FUZZ=ON > /dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_$(TARGET)
	@mkdir -p $(FUZZ_DIR)/corpus/$(TARGET) $(FUZZ_DIR)/findings/$(TARGET)
	ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer nice -n 19 $(FUZZ_DIR)/fuzz/fuzz_$(TARGET) -max_total_time=$(SECONDS) -timeout=25 -print_final_stats=1 \
		-artifact_prefix=$(FUZZ_DIR)/findings/$(TARGET)/ \
		$(if $(wildcard fuzz/$(TARGET)/$(TARGET).dict),-dict=fuzz/$(TARGET)/$(TARGET).dict) \
		$(FUZZ_DIR)/corpus/$(TARGET) fuzz/$(TARGET)/corpus

# The agent, the dev edge and a small web service on this machine, with a
# page fetched through the tunnel; Ctrl-C stops them.
demo: configure
	$(DEPS) demo
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tovik-agent tovik-devedge
	@bash scripts/demo.sh $(BUILD_DIR)

bench: build
	$(DEPS) bench
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tovik_bench
	@bash bench/h2_bench.sh $(BUILD_DIR)
	@bash bench/tcp_bench.sh $(BUILD_DIR)
	@bash bench/http_bench.sh $(BUILD_DIR)
	@$(BUILD_DIR)/bench/tovik_bench_http $(BUILD_DIR)/src/cmd/agent/tovik-agent

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
