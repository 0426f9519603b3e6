# Entry points for newcomers and CI.  Everything the build needs is installed by
# scripts/install-deps.sh, which does nothing when all is present.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test bench demo asan tsan fuzz clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

bench: build
	@cmake --build $(BUILD) -j$(JOBS) --target bench

# The build's own lines go to a log (shown only when the build fails): the demo's
# transcript is what a newcomer should read.
demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target kvat_pc >$(BUILD)/demo-build.log 2>&1 || \
	  { cat $(BUILD)/demo-build.log; exit 1; }
	@$(BUILD)/tools/kvat-pc demo

# Every test under AddressSanitizer + UBSan: the driver and the platform, and the
# library, the programs and the end-to-end tests, which parse files from outside.
asan: deps
	@cmake -S . -B build-asan -DKVAT_SANITIZE=address >/dev/null
	@cmake --build build-asan -j$(JOBS)
	ctest --test-dir build-asan --output-on-failure -j$(JOBS)

# The concurrency tests under ThreadSanitizer (only they are built).
tsan: deps
	@cmake -S . -B build-tsan -DKVAT_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target concurrency_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -L concurrency

# Every fuzz target under clang's libFuzzer for FUZZ_SECONDS each; ordinary builds
# only replay the saved corpus (ctest label `fuzz`).  Warnings are judged by the
# ordinary gcc and clang builds, not by this instrumented one.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKVAT_FUZZ=ON -DKVAT_WERROR=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan build-fuzz
