# Larkmoor: the commands of the README. Each installs what it needs first.
SHELL := /bin/bash
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_ARGS ?=
CTEST_ARGS ?=

.PHONY: all deps deps-program configure configure-program build program test run bench fuzz asan tsan \
	format-check clean

all: build

# Every package (tests, benchmarks and checks too); deps-program only what
# building and running the program needs (.ci/packages.d/program.txt).
deps:
	@.ci/install-packages
deps-program:
	@.ci/install-packages --program

# Both share the build folder: `make run` configures it without the tests
# and benchmarks (their packages may be missing), `make test` with them.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DLARKMOOR_TESTS=ON -DLARKMOOR_BENCH=ON $(CMAKE_ARGS) >/dev/null
configure-program: deps-program
	@cmake -S . -B $(BUILD) -G Ninja -DLARKMOOR_TESTS=OFF -DLARKMOOR_BENCH=OFF $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program and what it starts, nothing else (see larkmoor_program in
# tools/CMakeLists.txt).
program: configure-program
	@cmake --build $(BUILD) -j $(JOBS) --target larkmoor_program

# The tests make network namespaces, TUN devices and users' processes, so
# they run as root: through sudo for a user, as root's own start (sudo's
# SUDO_* would make every root program under test take the start for a
# user's). What they leave in the build folder is given back to the user
# (OWNER) by the same root shell once they end: one sudo, so one password
# at the start, however long the tests outlast sudo's ticket. What the
# program wrote beside itself as root under `make run` (bin/'s config/,
# log/, temp/ and update/) stays root's. find's -execdir acts from the
# folder it walked, and chown -h on the entry itself: a link laid in the
# user's folder meanwhile leads no chown elsewhere.
TEST_AS_ROOT := $(if $(filter 0,$(shell id -u)),,sudo env -u SUDO_UID -u SUDO_GID -u SUDO_USER -u SUDO_COMMAND)
test: build
	cd $(BUILD) && $(TEST_AS_ROOT) bash -c 'status=0; ctest --output-on-failure -j $(JOBS) --timeout 900 "$${@:2}" || status=$$?; \
	  [ -z "$$1" ] || find . \( -path ./bin/config -o -path ./bin/log -o -path ./bin/temp -o -path ./bin/update \) \
	    -prune -o -execdir chown -h "$$1" {} + || status=1; exit $$status' test-as-root \
	  "$(if $(TEST_AS_ROOT),$$(id -u):$$(id -g))" $(CTEST_ARGS)

# Every C and C++ file against the .clang-format of its folder (see .ci/format-check).
format-check:
	@.ci/format-check

# The program, as root, beside its config, skins and lang folders (an
# existing config file is kept), started by tools/make-run.py: without a
# display on a virtual X server of its own (LARKMOOR_VIRTUAL_DISPLAY=1: once
# its window is up, it says which keys of config/config.ini let it log in
# and connect by itself there, and how to end it), on a terminal as the
# terminal's foreground, so that Ctrl-C reaches the program alone and make
# ends with its status. The program reads the X server's cookie as the user
# who started it, so the X server is that user's, as a desktop's is, and
# only the program goes through sudo.
SUDO := $(if $(filter 0,$(shell id -u)),,sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,LARKMOOR_VIRTUAL_DISPLAY)
run: program
	@mkdir -p $(BUILD)/bin/config $(BUILD)/bin/lang
	@for f in config/*; do [ -e $(BUILD)/bin/$$f ] || cp $$f $(BUILD)/bin/$$f; done
	@if [ -d lang ]; then cp -r lang/. $(BUILD)/bin/lang/; fi
	@tools/make-run.py $(SUDO) $(BUILD)/bin/larkmoor $(RUN_ARGS)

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
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $$TSAN_OPTIONS" $(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DLARKMOOR_SANITIZE=thread -DLARKMOOR_BENCH=OFF" CTEST_ARGS="-LE e2e"

clean:
	rm -rf build build-*
