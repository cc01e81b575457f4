# Larkmoor: the commands of the README. Each installs what it needs first.
SHELL := /bin/bash
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_ARGS ?=
CTEST_ARGS ?=

.PHONY: all deps configure build test run bench fuzz asan tsan format-check clean

all: build

deps:
	@.ci/install-packages

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_ARGS)

# The lines this branch changed against .clang-format (see .ci/format-check).
format-check:
	@.ci/format-check

# Until the application exists, `make run` starts the local relay (see README).
run: build
	$(BUILD)/bin/larkmoor-relay $(RUN_ARGS)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

# libFuzzer targets, clang, address+undefined; each runs FUZZ_SECONDS.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DLARKMOOR_FUZZ=ON \
	  -DLARKMOOR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_all
	@set -e; for f in $(BUILD)-fuzz/bin/fuzz_*; do [ -x "$$f" ] || continue; \
	  name=$$(basename $$f); mkdir -p $(BUILD)-fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD)-fuzz/corpus/$$name \
	    $$( [ -d tests/fixtures/corpus/$$name ] && echo tests/fixtures/corpus/$$name ) 2>&1 | tail -n 12; \
	  test $${PIPESTATUS[0]} -eq 0; done

# Sanitizer builds: the unit tests (not the namespace scripts) under
# address+undefined or thread.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DLARKMOOR_SANITIZE=address -DLARKMOOR_BENCH=OFF" CTEST_ARGS="-LE e2e"
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DLARKMOOR_SANITIZE=thread -DLARKMOOR_BENCH=OFF" CTEST_ARGS="-LE e2e"

clean:
	rm -rf build build-*
