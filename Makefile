# make run   : set up what building and running need, build, start the back-end (data under data/)
# make test  : the same set-up plus the test tools, build, run every test (CTest)
# make dist  : build, then pack the four programs with their installer into build/dist/
# make install : make dist, then install it on this machine as the norva-edge service (as root)
# make bench : set up, build, run the benchmarks (bench/run-bench.sh)
# make test-sanitize : the tests under AddressSanitizer and UBSan (build-sanitize/: -O1, line tables, small unity units)
# make test-tsan : the tests under ThreadSanitizer (build-tsan/, the same build settings)
#   both: SAN_TARGETS="norva-edge-backend norva_e2e_test" builds only those, SAN_TESTS=e2e runs only
#   the tests that match (a ctest -R pattern)
# make test-startstop : the start/stop loop of the end-to-end tests, longer and beside CPU burners
# make fuzz  : the libFuzzer targets of fuzz/ with clang, ASan and UBSan (build-fuzz/), a minute each

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
RUN_DIR ?= $(BUILD_DIR)
CYCLES ?= 40
BURN ?= 1
ASAN_RUN_OPTIONS = detect_leaks=1
TSAN_RUN_OPTIONS = suppressions=$(CURDIR)/testing/sanitizer/tsan.supp second_deadlock_stack=1
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_NOHASHDIR := 1

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVA_UNITY=ON

.PHONY: all deps test-deps configure build run test test-sanitize test-tsan test-startstop bench fuzz dist install clean

all: build

deps:
	@./scripts/install-deps.sh

test-deps:
	@./scripts/install-deps.sh --test

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/bin/norva-edge-backend

test: test-deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every benchmark (BENCH_FILTER= a regular expression for some), scratch files under $(BUILD_DIR)/, the
# PostgreSQL ones against a throw-away cluster unless NORVA_TEST_POSTGRES_DSN names one.
bench: build
	./bench/run-bench.sh $(BUILD_DIR)

test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON -DNORVA_UNITY=ON \
		-DNORVA_UNITY_BATCH_SIZE=4 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
	cmake --build $(SANITIZE_DIR) -j $(JOBS) $(if $(SAN_TARGETS),--target $(SAN_TARGETS))
	ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/testing/sanitizer/lsan.supp \
		ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) $(if $(SAN_TESTS),-R '$(SAN_TESTS)')

test-tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_TSAN=ON -DNORVA_UNITY=ON \
		-DNORVA_UNITY_BATCH_SIZE=4 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
	cmake --build $(TSAN_DIR) -j $(JOBS) $(if $(SAN_TARGETS),--target $(SAN_TARGETS))
	TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) $(if $(SAN_TESTS),-R '$(SAN_TESTS)')

# The start/stop loop of the end-to-end tests over the programs of RUN_DIR (build/, or build-sanitize/
# or build-tsan/ once made): CYCLES starts per way of stopping (default 40), beside one CPU burner per
# core unless BURN=0. A report of a sanitizer in the program fails the cycle (its exit status).
test-startstop:
	test -x $(RUN_DIR)/bin/norva_e2e_test || cmake --build $(RUN_DIR) -j $(JOBS) --target norva_e2e_test
	NORVA_STARTSTOP_CYCLES=$(CYCLES) NORVA_STARTSTOP_BURN=$(BURN) ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) \
		LSAN_OPTIONS=suppressions=$(CURDIR)/testing/sanitizer/lsan.supp TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" \
		$(RUN_DIR)/bin/norva_e2e_test --gtest_filter='StartStopLoop*'

# Installs clang when none here can build the fuzzers (only for this target, never for make test).
fuzz: deps
	FUZZ_DIR=$(CURDIR)/$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/fuzz.sh

dist: build
	@./scripts/make-dist.sh $(BUILD_DIR) > /dev/null

install: build
	@stage=$$(./scripts/make-dist.sh $(BUILD_DIR)) && if [ "$$(id -u)" -eq 0 ]; then "$$stage/install.sh"; else sudo "$$stage/install.sh"; fi

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
