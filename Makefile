# make run    installs what is missing, builds what it runs, and starts the GanderTest window
#             (without a display: a few seconds of ganderdump on lo); as root it
#             first installs Gander (as make install does) and starts the window
#             as the user who ran sudo
# make install  (root) builds and installs the programs, libPacket.so, the capture helper,
#             the headers and a CMake package under PREFIX (/usr/local), reading
#             the tree only as its owner; GROUP (gander) may capture
# make uninstall  (root) removes what make install put under PREFIX, the
#             capture helper first
# make test   installs what is missing, checks the formatting, builds, and runs
#             every test: the plain build's, again with the capture helper
#             installed, the Debian packages installed with apt-get and
#             purged (test-deb), as an unprivileged user, the Windows build's
#             under Wine, then under AddressSanitizer+UBSan and
#             ThreadSanitizer, then a short run of each fuzz target (what CI
#             runs); before the build it makes the API reference, as make
#             docs does, and fails on any warning of doxygen's
# make deb    builds the Debian packages gander and gander-dev into build-deb
#             (dpkg-buildpackage, debian/) and checks them with lintian
# make test-plain / test-installed / test-deb / test-unprivileged / test-windows /
#             test-asan / test-tsan / fuzz-smoke / test-docs /
#             format-check   one of those steps (format-check: the sources as
#             make format leaves them; test-windows: cross-built with mingw-w64
#             into build-win, skipped with a line saying so without mingw-w64
#             or Wine; test-docs: skipped likewise without doxygen)
# make bench  (root) installs tcpdump, tshark and perf if missing, builds, and runs the
#             benchmarks: hand-offs, list memory, Close under load, capture
#             against tcpdump and tshark, an idle capture's CPU, and the
#             window under load
#             (see docs/benchmarks.md)
# make docs   the API reference of the installed headers, made with doxygen,
#             into BUILD/docs/html (index.html); fails on any warning
# make fuzz   builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each
#             for FUZZ_SECONDS, growing a corpus under build-fuzz/fuzz/corpus
# make fuzz-smoke  runs each fuzz target FUZZ_RUNS times from its seeds; fails on
#             any crash

# Root runs nothing of a tree that others can change: every target (they
# all run the tree's scripts or programs) refuses, here, before any of them
# runs; scripts/check-tree says what must hold. The checker is the tree's
# own, so it runs only in a tree of root or of the user who ran sudo (who
# could become root anyway), and only when the file opened, whatever its
# path leads to by then, is that owner's or root's and no one else may
# write to it.
ifeq ($(shell id -u),0)
TREE_OWNER := $(shell stat -c %u .)
ifeq ($(filter 0 $(SUDO_UID),$(TREE_OWNER)),)
$(error This tree belongs to uid $(TREE_OWNER), neither root nor the user who ran sudo, so root \
  builds and runs nothing from it. Build it as its owner, without sudo; install from a tree you \
  own (sudo make install there))
endif
TREE_OWNER_NAME := $(shell id -nu $(TREE_OWNER))
TREE_REFUSAL := $(shell { exec 3<scripts/check-tree && set -- $$(stat -L -c '%u %a' /dev/fd/3) && \
  if [ "$$1" != 0 ] && [ "$$1" != $(TREE_OWNER) ] || [ $$((0$$2 & 022)) -ne 0 ]; then \
    echo "root builds and runs nothing from $(CURDIR): scripts/check-tree, which checks it, may be \
      changed by others (its owner is neither root nor the tree's, or its group or others may \
      write to it). Make it $(TREE_OWNER_NAME)'s alone (chown -R $(TREE_OWNER_NAME): $(CURDIR) \
      && chmod -R go-w $(CURDIR)), or clone it afresh as $(TREE_OWNER_NAME)"; exit 1; \
  fi && bash /dev/fd/3; } 2>&1)
ifneq ($(.SHELLSTATUS),0)
$(error $(TREE_REFUSAL))
endif
endif

BUILD    ?= build
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
GROUP    ?= gander
# The project's own builds, CI's among them, treat warnings as errors.
CMAKE    := cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGANDER_WERROR=ON
# Under sudo, the tree's own user builds it: root never builds or runs what
# a user can change.
AS_OWNER := scripts/as-tree-owner

.PHONY: all deps configure build run install uninstall deb test test-plain test-installed test-deb test-unprivileged test-windows test-asan test-tsan test-docs docs bench fuzz fuzz-smoke fuzz-build format format-check clean

all: build

deps:
	@scripts/install-deps

# The library runs the helper from the path it was built with, and the
# programs name its group, so every target that builds configures the tree
# for the PREFIX and GROUP it is given (the defaults when none) first.
configure: deps
	@$(AS_OWNER) scripts/configure-build $(BUILD) '$(PREFIX)' '$(GROUP)' $(CMAKE)

build: configure
	@$(AS_OWNER) cmake --build $(BUILD) -j $(JOBS)

# Only what it runs: the programs and libPacket.so, and as root (which
# installs first) what make install installs.
RUN_FILES := $(if $(filter 0,$(shell id -u)),gander_install_files,gander_run_files)
run: configure
	@$(AS_OWNER) cmake --build $(BUILD) -j $(JOBS) --target $(RUN_FILES)
	@scripts/run-demo $(BUILD) '$(PREFIX)' '$(GROUP)'

install: configure
	@$(AS_OWNER) cmake --build $(BUILD) -j $(JOBS) --target gander_install_files
	@scripts/install-gander $(BUILD) '$(PREFIX)' '$(GROUP)'

# Removes what make install put under PREFIX, the capture helper first,
# and the directories it made there that are left empty.
uninstall:
	@scripts/install-gander --uninstall '$(PREFIX)' '$(GROUP)'

test: format-check test-docs test-plain test-installed test-deb test-unprivileged test-windows test-asan test-tsan fuzz-smoke

test-plain: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The plain tests again with the capture helper installed (into a private
# mount over PREFIX), and as an unprivileged user in a copy of the tree: the
# states a user's machine is in after make install, or for a normal user.
test-installed: build
	@scripts/test-installed $(BUILD) '$(PREFIX)'

# The Debian packages gander and gander-dev, built with dpkg-buildpackage
# (debian/) in a copy of the tree under DEB_BUILD and checked with lintian.
DEB_BUILD ?= build-deb
deb: deps
	@$(AS_OWNER) scripts/build-deb $(DEB_BUILD)

# Builds the packages, installs them with apt-get into the machine's /usr,
# captures through their helper as a member of their group, and purges
# them. A step of its own, after test-installed: nothing else may install
# beside it.
test-deb: deps
	@scripts/test-deb $(DEB_BUILD)

test-unprivileged: deps
	@scripts/test-unprivileged

test-windows: deps
	@scripts/test-windows build-win

# The reference is read from the tree (doxygen runs its input filter,
# scripts/doc-comments), so it is built as the tree's owner. make test
# says so and goes on where doxygen is missing.
docs: deps
	@$(AS_OWNER) scripts/build-docs $(BUILD)

test-docs: deps
	@$(AS_OWNER) scripts/build-docs --if-installed $(BUILD)

# The sanitizer trees build no benchmarks: the plain tree runs their smoke test.
build-asan/build.ninja: | deps
	@$(CMAKE) -S . -B build-asan -DGANDER_SANITIZE=address,undefined -DGANDER_BUILD_BENCH=OFF >/dev/null

test-asan: deps build-asan/build.ninja
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

build-tsan/build.ninja: | deps
	@$(CMAKE) -S . -B build-tsan -DGANDER_SANITIZE=thread -DGANDER_BUILD_BENCH=OFF >/dev/null

# Only the tests it runs.
test-tsan: deps build-tsan/build.ninja
	@cmake --build build-tsan -j $(JOBS) --target gander_tsan_tests
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -L tsan

BENCH_TARGETS := burst_send component_reader library_reader ganderdump handoff_bench list_memory list_view \
                 close_latency window_latency savefile_make

bench: configure
	@bench/install-peers
	@cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@$(BUILD)/bin/handoff_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	@$(BUILD)/bin/list_memory 1000000 10000000
	@$(BUILD)/bin/list_view 1000000 5000000 10000000
	@bench/close_bench.sh $(BUILD)/bin 100 60,1514 raw,thread-safe,library-callback,library-queued,library-callback-finish,library-queued-finish
	@bench/header_cost.sh
	@bench/capture_bench.sh $(BUILD)/bin
	@bench/startup_bench.sh $(BUILD)/bin
	@bench/read_bench.sh $(BUILD)/bin
	@bench/window_bench.sh $(BUILD)/bin

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS    ?= 20000

$(FUZZ_BUILD)/build.ninja: | deps
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -DGANDER_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@fuzz/run-targets $(FUZZ_BUILD) time $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@fuzz/run-targets $(FUZZ_BUILD) runs $(FUZZ_RUNS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) build-win build-win32 build-asan build-tsan $(FUZZ_BUILD) $(DEB_BUILD)
