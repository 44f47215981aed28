#!/usr/bin/env bash
# make fuzz: finds (or installs) a clang that can build this code with libFuzzer, builds the fuzz
# targets of fuzz/ with AddressSanitizer and UBSan in build-fuzz/ (FUZZ_TARGETS: only the named ones),
# runs each for FUZZ_SECONDS seconds (default 60) from its seed corpus, and prints the executions and
# findings of every target. Crash inputs are kept in build-fuzz/findings/<target>/. Exits with status 1
# when any target found something.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_DIR="${FUZZ_DIR:-$ROOT/build-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
JOBS="${JOBS:-$(nproc)}"
# The newest clang of the distribution; g++ 12's library needs clang 19 or later for std::expected.
CLANG_PACKAGES=(clang-19 libclang-rt-19-dev)
# FUZZ_TARGETS (names separated by spaces) builds and runs only those.
# shellcheck disable=SC2206
TARGETS=(${FUZZ_TARGETS:-fuzz_time fuzz_duration fuzz_json_decode fuzz_canonical_json fuzz_json_writers fuzz_order_json fuzz_delivery_canonical})

SCRIPT_NAME=fuzz
DIE_STATUS=2
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

# True when the compiler builds a libFuzzer program that uses std::expected against the system's C++ library.
clang_works() {
  local cxx="$1" tmp
  command -v "$cxx" >/dev/null 2>&1 || return 1
  tmp="$(mktemp -d)"
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' '#include <expected>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
    '  std::expected<int, int> e{static_cast<int>(n)}; return *e > 0 ? 0 : 0; }' > "$tmp/probe.cpp"
  if "$cxx" -std=c++23 -fsanitize=fuzzer,address,undefined "$tmp/probe.cpp" -o "$tmp/probe" >/dev/null 2>&1; then
    rm -rf "$tmp"; return 0
  fi
  rm -rf "$tmp"; return 1
}

find_clang() {
  local candidate
  for candidate in ${NORVA_FUZZ_CXX:-} clang++-21 clang++-20 clang++-19 clang++; do
    if clang_works "$candidate"; then command -v "$candidate"; return 0; fi
  done
  return 1
}

CXX_BIN="$(find_clang || true)"
if [ -z "$CXX_BIN" ]; then
  log "no clang here builds the fuzz targets; installing ${CLANG_PACKAGES[*]}"
  apt_install "${CLANG_PACKAGES[@]}"
  CXX_BIN="$(find_clang || true)"
  [ -n "$CXX_BIN" ] || die "clang with libFuzzer is still not usable after installing ${CLANG_PACKAGES[*]}"
fi
CC_BIN="${CXX_BIN/clang++/clang}"
log "compiler: $CXX_BIN"

# A folder configured with another compiler is made again.
if [ -f "$FUZZ_DIR/CMakeCache.txt" ] && ! grep -q "CMAKE_CXX_COMPILER:[A-Z]*=$CXX_BIN\$" "$FUZZ_DIR/CMakeCache.txt"; then
  rm -rf "$FUZZ_DIR"
fi
if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_FUZZ=ON \
    -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" >/dev/null
fi
if [ -n "${FUZZ_TARGETS:-}" ]; then
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target "${TARGETS[@]}"
else
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target norva_fuzzers
fi

summary=()
failed=0
for target in "${TARGETS[@]}"; do
  corpus="$FUZZ_DIR/corpus/$target"
  findings="$FUZZ_DIR/findings/$target"
  mkdir -p "$corpus" "$findings"
  rm -f "$findings"/*
  log "running $target for ${FUZZ_SECONDS}s"
  # The working corpus grows across runs; the seeds are read as a second corpus folder.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$FUZZ_DIR/bin/$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" "$corpus" "$ROOT/fuzz/corpus/$target" >"$FUZZ_DIR/$target.log" 2>&1 || true
  execs="$(grep -m1 'stat::number_of_executed_units' "$FUZZ_DIR/$target.log" | awk '{print $2}')"
  [ -n "$execs" ] || execs="$(grep -oE '#[0-9]+' "$FUZZ_DIR/$target.log" | tail -1 | tr -d '#')"
  found="$(find "$findings" -type f | wc -l)"
  [ "$found" -eq 0 ] || failed=1
  summary+=("$(printf '%-22s executions %12s   findings %s' "$target" "${execs:-?}" "$found")")
done

printf '\nfuzz summary (%ss per target; logs in %s, crash inputs in %s/findings):\n' "$FUZZ_SECONDS" "$FUZZ_DIR" "$FUZZ_DIR"
printf '  %s\n' "${summary[@]}"
exit "$failed"
