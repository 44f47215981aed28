#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for the tests of the PostgreSQL dialect.
#
#   pg-test-cluster.sh start DIR   creates the cluster in DIR (new or empty), starts it on 127.0.0.1 at a
#                                  free port with its socket inside DIR, and prints its connection text
#   pg-test-cluster.sh stop DIR    stops that cluster and removes DIR
#
# The server runs as the invoking user, or as "postgres" (through runuser) when the script runs as root,
# since PostgreSQL refuses to run as root. Only local TCP on 127.0.0.1 and the private socket folder are
# served, with trust authentication: the cluster holds test data and lives as long as one test run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SCRIPT_NAME=pg-test-cluster
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

PG_BIN="${NORVA_PG_BIN:-/usr/lib/postgresql/15/bin}"

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
  local dir="$1"
  [ -x "$PG_BIN/initdb" ] && [ -x "$PG_BIN/pg_ctl" ] || die "PostgreSQL 15 is not installed in $PG_BIN (Debian's postgresql-15)"
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root needs the user postgres (Debian's postgresql-15 creates it)"
    chown postgres: "$dir"
  fi
  as_owner mkdir -m 700 "$dir/data" "$dir/socket"
  as_owner "$PG_BIN/initdb" -D "$dir/data" --auth=trust --username=norva --encoding=UTF8 --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  local port attempt
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    if as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/socket -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
      start >/dev/null 2>&1; then
      echo "host=127.0.0.1 port=$port user=norva dbname=postgres connect_timeout=10"
      return 0
    fi
    # Another program may have taken the port between the look and the start.
    log "start on port $port failed (attempt $attempt)"
  done
  cat "$dir/server.log" >&2 || true
  die "the PostgreSQL test cluster did not start"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 ||
      log "pg_ctl stop failed; see $dir/server.log"
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 start|stop DIR" ;;
esac
