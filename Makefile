# make run   : set up what building and running need, build, start the back-end (data under data/)
# make test  : the same set-up plus the test tools, build, run every test (CTest)
# make dist  : build, then pack the four programs with their installer into build/dist/
# make install : make dist, then install it on this machine as the norva-edge service (as root)
# make bench : set up, build, run the benchmarks
# make test-sanitize : the tests under AddressSanitizer and UBSan (build-sanitize/: -O1, line tables, small unity units)
# make fuzz  : the libFuzzer targets of fuzz/ with clang, ASan and UBSan (build-fuzz/), a minute each

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_NOHASHDIR := 1

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVA_UNITY=ON

.PHONY: all deps test-deps configure build run test test-sanitize bench fuzz dist install clean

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

bench: build
	./$(BUILD_DIR)/bin/norva_bench

test-sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=ON -DNORVA_UNITY=ON \
		-DNORVA_UNITY_BATCH_SIZE=4 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/testing/sanitizer/lsan.supp \
		ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Installs clang when none here can build the fuzzers (only for this target, never for make test).
fuzz: deps
	FUZZ_DIR=$(CURDIR)/$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/fuzz.sh

dist: build
	@./scripts/make-dist.sh $(BUILD_DIR) > /dev/null

install: build
	@stage=$$(./scripts/make-dist.sh $(BUILD_DIR)) && if [ "$$(id -u)" -eq 0 ]; then "$$stage/install.sh"; else sudo "$$stage/install.sh"; fi

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
