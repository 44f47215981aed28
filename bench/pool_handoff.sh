#!/usr/bin/env bash
# The connection pool's hand-off on a small machine. The built back-end (Release) runs held to two
# cores with taskset, over a seeded site, and wrk loads it from other cores with kept-alive clients:
#   GET  /api/v1/floor-plans?restaurant_id=rest-1   (the operator check and a listing of four plans)
#   POST /api/v1/ui/notifications                   (the operator check and one write transaction;
#                                                    the keys cycle through 64, whatever the clients)
# at 16 and 64 clients. For each back-end, route and client count it reports requests per second and
# the back-end's CPU time per 1000 requests (user + system of the whole process, from /proc, over the
# measured run only), and the median of the runs at the end.
#
# Usage: bench/pool_handoff.sh [label=path/to/norva-edge-backend ...]
#   With no argument it measures build/bin/norva-edge-backend as "current". Several back-ends (say, two
#   builds of the pool's waiter) are measured in turn within each run, so that a change in the load of
#   the machine falls on all of them alike.
# Settings (environment): SEED (build/bin/norva_bench_site), SERVER_CPUS (0,1), LOAD_CPUS (2-5),
#   WRK_THREADS (4), DURATION (10s), WARMUP (3s), CLIENTS ("16 64"), RUNS (3), OUT (a temporary file).
# wrk is a measuring tool here (apt-get install wrk), not something the project needs. Every request
# goes to 127.0.0.1; each wrk run is bounded by DURATION.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SEED=${SEED:-$ROOT/build/bin/norva_bench_site}
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
WRK_THREADS=${WRK_THREADS:-4}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-3s}
CLIENTS=${CLIENTS:-16 64}
RUNS=${RUNS:-3}
CLK_TCK=$(getconf CLK_TCK)

backends=("$@")
[ ${#backends[@]} -gt 0 ] || backends=("current=$ROOT/build/bin/norva-edge-backend")
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$SEED" ] || { echo "$SEED is not built (make build)" >&2; exit 1; }
for entry in "${backends[@]}"; do
  [ -x "${entry#*=}" ] || { echo "${entry#*=} is not built" >&2; exit 1; }
done

WORK=$(mktemp -d)
OUT=${OUT:-$WORK/results.txt}
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK/site"
}
trap cleanup EXIT

# Starts the back-end over $WORK/site held to SERVER_CPUS; sets PID and PORT.
start_backend() {
  local binary=$1 log=$WORK/site/data/logs/pos-edge.log marker='msg="Norva.Edge.Backend listening" addr=127.0.0.1:'
  rm -f "$log"
  POS_CONFIG_PATH=$WORK/site/config.json taskset -c "$SERVER_CPUS" "$binary" >/dev/null 2>"$WORK/site/stderr" &
  PID=$!
  PORT=""
  for _ in $(seq 1 500); do
    if [ -f "$log" ] && grep -q "$marker" "$log"; then
      PORT=$(grep -o "${marker}[0-9]*" "$log" | head -1 | sed 's/.*://')
      return 0
    fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "the back-end did not start:" >&2
  cat "$WORK/site/stderr" >&2
  exit 1
}

stop_backend() {
  kill -TERM "$PID"
  wait "$PID" || true
  PID=""
}

# A fresh data folder: a first start migrates the database, the site goes in while it is stopped.
prepare_site() {
  rm -rf "$WORK/site"
  mkdir -p "$WORK/site/data"
  cat >"$WORK/site/config.json" <<EOF
{"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": "$WORK/site/data/pos-edge.db",
 "POS_SQLITE_BACKUP_DIR": "$WORK/site/data/backups"}
EOF
  start_backend "$1"
  stop_backend
  "$SEED" "$WORK/site/data/pos-edge.db"
}

# The operator's session after a PIN login.
login() {
  curl -sS -X POST "http://127.0.0.1:$PORT/api/v1/auth/pin-login" -H 'X-Node-Device-ID: node-1' \
    -H 'X-Client-Device-ID: pos-1' -H 'Content-Type: application/json' -d '{"pin":"4821"}' | jq -r '.session.id'
}

# The wrk scripts of the two routes for the session.
write_scripts() {
  local headers
  headers=$(printf 'wrk.headers["X-Node-Device-ID"] = "node-1"\nwrk.headers["X-Client-Device-ID"] = "pos-1"\nwrk.headers["X-Actor-Employee-ID"] = "emp-1"\nwrk.headers["X-Session-ID"] = "%s"\n' "$1")
  cat >"$WORK/floor-plans.lua" <<EOF
wrk.method = "GET"
wrk.path = "/api/v1/floor-plans?restaurant_id=rest-1"
$headers
EOF
  cat >"$WORK/notifications.lua" <<EOF
wrk.method = "POST"
wrk.path = "/api/v1/ui/notifications"
wrk.headers["Content-Type"] = "application/json"
$headers
local n = 0
request = function()
  n = n + 1
  local body = '{"notification_key":"bench.printer.' .. (n % 64) .. '","level":"warning","scope":"print",' ..
               '"source":"pos-ui","title":"Printer","message":"Offline"}'
  return wrk.format(nil, nil, nil, body)
end
EOF
}

cpu_ticks() { sed 's/^.*) //' "/proc/$PID/stat" | awk '{print $12 + $13}'; }

# One measured wrk run: prints "<rps> <cpu-seconds per 1000 requests>"; non-2xx answers stop the script.
measure() {
  local script=$1 clients=$2 threads=$WRK_THREADS out before after
  [ "$threads" -le "$clients" ] || threads=$clients
  taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$clients" -d"$WARMUP" -s "$script" "http://127.0.0.1:$PORT" >/dev/null
  before=$(cpu_ticks)
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$clients" -d"$DURATION" -s "$script" "http://127.0.0.1:$PORT")
  after=$(cpu_ticks)
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "failed requests:" >&2
    echo "$out" >&2
    exit 1
  fi
  local requests
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$requests" -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" -v t=$((after - before)) -v hz="$CLK_TCK" \
    'BEGIN { printf "%.0f %.3f\n", rps, (t / hz) / r * 1000 }'
}

echo "server cpus $SERVER_CPUS, load cpus $LOAD_CPUS, $DURATION per run, $RUNS runs" >&2
: >"$OUT"
for run in $(seq 1 "$RUNS"); do
  for entry in "${backends[@]}"; do
    label=${entry%%=*}
    binary=${entry#*=}
    prepare_site "$binary"
    start_backend "$binary"
    session=$(login)
    [ -n "$session" ] && [ "$session" != null ] || { echo "PIN login failed" >&2; exit 1; }
    write_scripts "$session"
    for route in floor-plans notifications; do
      for clients in $CLIENTS; do
        read -r rps cpu < <(measure "$WORK/$route.lua" "$clients")
        printf '%s run %d %-13s %3d clients: %7d req/s, %.3f cpu-s/1000 req\n' "$label" "$run" "$route" "$clients" "$rps" "$cpu" >&2
        echo "$label $route $clients $rps $cpu" >>"$OUT"
      done
    done
    stop_backend
  done
done

echo "median of $RUNS runs:"
printf '%-12s %-14s %8s %10s %16s\n' backend route clients "req/s" "cpu-s/1000 req"
for entry in "${backends[@]}"; do
  label=${entry%%=*}
  for route in floor-plans notifications; do
    for clients in $CLIENTS; do
      rps=$(awk -v l="$label" -v r="$route" -v c="$clients" '$1 == l && $2 == r && $3 == c {print $4}' "$OUT" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
      cpu=$(awk -v l="$label" -v r="$route" -v c="$clients" '$1 == l && $2 == r && $3 == c {print $5}' "$OUT" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
      printf '%-12s %-14s %8d %10d %16.3f\n' "$label" "$route" "$clients" "$rps" "$cpu"
    done
  done
done
