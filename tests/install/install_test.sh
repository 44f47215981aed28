#!/usr/bin/env bash
# The install from the archive of make dist, into a fresh staging root: the programs, folders and modes
# it leaves, an upgrade over it, the service unit as systemd reads it (verify, and an exposure rating of
# at most 4.0), and the installed back-end starting from the installed folders and stopping on SIGTERM.
set -euo pipefail

src="$1" build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/norva-install-test.XXXXXX")"
backend_pid=""
cleanup() { [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }
mode_of() { stat -c '%a' "$1"; }

umask 022
stage="$("$src/scripts/make-dist.sh" "$build" "$work/dist")"
archive="$(ls "$work"/dist/norva-edge-*-linux-x86_64.tar.gz)"
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$archive"
pkg="$work/unpacked/$(basename "$stage")"
root="$work/root"

"$pkg/install.sh" --root "$root" >/dev/null 2>"$work/install.log" || { cat "$work/install.log" >&2; fail "install.sh failed"; }

for p in norva-edge-backend norva-edge-adapter-windows norva-backend-dbtool norva-adapter-dbtool; do
  [ -x "$root/opt/norva-edge/bin/$p" ] || fail "$p is not installed"
  [ "$(mode_of "$root/opt/norva-edge/bin/$p")" = 755 ] || fail "$p is not 0755"
done
for d in /var/lib/norva-edge /var/lib/norva-edge/config /var/lib/norva-edge/data; do
  [ "$(mode_of "$root$d")" = 700 ] || fail "$d is $(mode_of "$root$d"), not 0700"
done
[ -f "$root/etc/systemd/system/norva-edge.service" ] || fail "no unit"
[ -f "$root/etc/logrotate.d/norva-edge" ] || fail "no log rotation rule"
[ -f "$root/opt/norva-edge/share/Norva.Edge.Backend.sample.json" ] || fail "no sample configuration"

# An upgrade keeps the replaced programs for a rollback and narrows a data folder made too wide.
chmod 0755 "$root/var/lib/norva-edge"
"$pkg/install.sh" --root "$root" >/dev/null 2>&1 || fail "a second install.sh failed"
[ -x "$root/opt/norva-edge/bin.previous/norva-edge-backend" ] || fail "the replaced programs are not kept in bin.previous"
[ "$(mode_of "$root/var/lib/norva-edge")" = 700 ] || fail "an existing data folder is not narrowed to 0700"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with its program path moved into the staging root so that verify finds it.
  mkdir "$work/unit"
  sed "s|/opt/norva-edge/|$root/opt/norva-edge/|g" "$root/etc/systemd/system/norva-edge.service" > "$work/unit/norva-edge.service"
  systemd-analyze verify "$work/unit/norva-edge.service" || fail "systemd-analyze verify refused the unit"
  systemd-analyze security --offline=true --threshold=40 "$work/unit/norva-edge.service" > "$work/security.txt" ||
    { tail -1 "$work/security.txt" >&2; fail "the unit's exposure is above 4.0"; }
  tail -1 "$work/security.txt"
else
  echo "install test: systemd-analyze is not installed; the unit was not verified"
fi

# The installed back-end runs from its working folder as the unit starts it, with nothing of the
# checkout, and stops cleanly on SIGTERM.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -m 0700 "$work/run"
(cd "$root/var/lib/norva-edge" && exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work/run" POS_HTTP_ADDR="127.0.0.1:$port" \
  "$root/opt/norva-edge/bin/norva-edge-backend" >"$work/backend.log" 2>&1) &
backend_pid=$!
for _ in $(seq 1 150); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  kill -0 "$backend_pid" 2>/dev/null || { tail -20 "$work/backend.log" >&2; fail "the installed back-end exited"; }
  sleep 0.2
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { tail -20 "$work/backend.log" >&2; fail "the installed back-end never answered /health"; }
[ -f "$root/var/lib/norva-edge/data/pos-edge.db" ] || fail "the database is not in the data folder"
kill -TERM "$backend_pid"
status=0
wait "$backend_pid" || status=$?
backend_pid=""
[ "$status" -eq 0 ] || { tail -20 "$work/backend.log" >&2; fail "the back-end exited $status on SIGTERM"; }
echo "install test: ok"
