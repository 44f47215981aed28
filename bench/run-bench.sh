#!/usr/bin/env bash
# make bench: every benchmark of the build's norva_bench (or those matching BENCH_FILTER, a regular
# expression of Google Benchmark's --benchmark_filter), with what they write kept under the build folder.
#
#   bench/run-bench.sh BUILD_DIR [norva_bench options...]
#
# Their scratch databases and folders go into BUILD_DIR/bench-scratch/ (made anew, removed at the
# end). The PostgreSQL benchmarks run against the cluster NORVA_TEST_POSTGRES_DSN names; without one
# they get a throw-away PostgreSQL 15 cluster started here as .ci/run does (in TMPDIR: its socket's
# path must stay short), stopped and removed on every way out. Where no PostgreSQL 15 is installed
# (make test-deps installs it) they are skipped, each printing why.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: bench/run-bench.sh BUILD_DIR [options]}" && pwd)"
shift
bench="$build/bin/norva_bench"
[ -x "$bench" ] || { echo "bench: $bench is not built (make build)" >&2; exit 1; }

scratch="$build/bench-scratch"
pg_dir=""
cleanup() {
  if [ -n "$pg_dir" ]; then "$root/scripts/pg-test-cluster.sh" stop "$pg_dir" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
rm -rf "$scratch"
mkdir -p "$scratch"
export NORVA_TEST_TMPDIR="$scratch"

if [ -z "${NORVA_TEST_POSTGRES_DSN:-}" ]; then
  if [ -x "${NORVA_PG_BIN:-/usr/lib/postgresql/15/bin}/initdb" ]; then
    pg_dir="$(mktemp -d "${TMPDIR:-/tmp}/norva-bench-postgres.XXXXXX")"
    if dsn="$("$root/scripts/pg-test-cluster.sh" start "$pg_dir")"; then
      export NORVA_TEST_POSTGRES_DSN="$dsn"
      echo "bench: the PostgreSQL benchmarks run against a throw-away cluster in $pg_dir"
    else
      echo "bench: the PostgreSQL test cluster did not start; the PostgreSQL benchmarks are skipped" >&2
    fi
  else
    echo "bench: PostgreSQL 15 is not installed (make test-deps installs it); the PostgreSQL benchmarks are skipped"
  fi
fi

filter=()
[ -n "${BENCH_FILTER:-}" ] && filter=("--benchmark_filter=$BENCH_FILTER")
start=$(date +%s)
status=0
"$bench" "${filter[@]}" "$@" || status=$?
echo "bench: $(( $(date +%s) - start )) s"
exit "$status"
