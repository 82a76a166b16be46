BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Checks (and installs when missing) the packages of the lists named after it;
# stamps in the build directory make a repeated check nearly free.
DEPS = @bash scripts/install-deps.sh --stamp-dir $(BUILD_DIR)/.deps

.PHONY: deps configure build test demo bench clean

# Every package: build, test and bench lists.
deps:
	$(DEPS) build test bench

# Configures once; afterwards the build itself re-runs CMake when a
# CMakeLists.txt changes.
configure:
	$(DEPS) build
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(DEPS) test
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

bench: build
	$(DEPS) bench
	@bash bench/h2_bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
