#!/usr/bin/env bash
# The install from the archive of make dist, into a fresh staging root: the programs, folders and modes
# it leaves, the packages it installs for the log rotation rule and the off-site copy, the off-site copy
# of a new node and of one after a cash close, an upgrade over it and the rollback of that upgrade, the
# service unit as systemd reads it (verify, and an exposure rating of at most 4.0) naming documentation
# that is installed, and the installed back-end starting from the installed folders and stopping on
# SIGTERM.
set -euo pipefail

# Bounded by NORVA_INSTALL_TEST_BOUND seconds when set (ctest sets it below its own time-out, whose
# kill no trap sees): timeout then ends this script and every program it started with SIGTERM, so the
# clean-up below still runs.
if [ -n "${NORVA_INSTALL_TEST_BOUND:-}" ] && [ -z "${NORVA_INSTALL_TEST_BOUNDED:-}" ]; then
  NORVA_INSTALL_TEST_BOUNDED=1 exec timeout --kill-after=30 "$NORVA_INSTALL_TEST_BOUND" "$0" "$@"
fi

src="$1" build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/norva-install-test.XXXXXX")"
backend_pid=""
# The scratch folder goes on every way out: the end, a failure, and a signal (SIGTERM from the bound
# above or from whoever stops the test, SIGINT, SIGHUP), which would otherwise end the script without
# its EXIT trap.
cleanup() { [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
trap 'echo "install test: stopped by SIGTERM" >&2; exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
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
for t in norva-edge-offsite-copy norva-edge-rollback; do
  [ -x "$root/opt/norva-edge/sbin/$t" ] || fail "$t is not installed"
  [ "$(mode_of "$root/opt/norva-edge/sbin/$t")" = 755 ] || fail "$t is not 0755"
done

# Every file the unit names as its documentation is installed.
docs="$(sed -n 's|^Documentation=||p' "$root/etc/systemd/system/norva-edge.service")"
[ -n "$docs" ] || fail "the unit names no documentation"
for doc in $docs; do
  case "$doc" in
    file://*) [ -f "$root${doc#file://}" ] || fail "the unit's Documentation=$doc is not installed" ;;
  esac
done

# What the installed rule and tools run comes with the runtime packages install.sh installs.
packages="$(bash -c 'eval "$(sed -n "/^RUNTIME_PACKAGES=(/,/^)/p" "$1")"; printf "%s\n" "${RUNTIME_PACKAGES[@]}"' _ "$pkg/install.sh")"
for needed in logrotate rsync; do
  grep -qx "$needed" <<<"$packages" || fail "install.sh does not install $needed"
done

# The installed log rotation rule, run by logrotate on the staged data folder as this user: the log is
# copied aside and emptied in place (the back-end keeps it open).
command -v logrotate >/dev/null || fail "logrotate is missing (make test-deps installs it)"
install -d -m 0700 "$root/var/lib/norva-edge/data/logs"
printf 'a line\n' > "$root/var/lib/norva-edge/data/logs/pos-edge.log"
log_inode="$(stat -c %i "$root/var/lib/norva-edge/data/logs/pos-edge.log")"
sed -e "s|/var/lib/norva-edge/|$root/var/lib/norva-edge/|" -e "s|^\(\s*\)su norva norva|\1su $(id -un) $(id -gn)|" \
  "$root/etc/logrotate.d/norva-edge" > "$work/logrotate.rule"
logrotate -f -s "$work/logrotate.state" "$work/logrotate.rule" 2>"$work/logrotate.log" ||
  { cat "$work/logrotate.log" >&2; fail "logrotate refused the installed rule"; }
[ "$(cat "$root/var/lib/norva-edge/data/logs/pos-edge.log.1")" = "a line" ] || fail "logrotate did not keep the log as pos-edge.log.1"
[ ! -s "$root/var/lib/norva-edge/data/logs/pos-edge.log" ] &&
  [ "$(stat -c %i "$root/var/lib/norva-edge/data/logs/pos-edge.log")" = "$log_inode" ] || fail "logrotate did not empty the log in place"
rm -r "$root/var/lib/norva-edge/data/logs"

# The off-site copy of a new node: the settings only (no cash session closed, no day archived yet).
command -v rsync >/dev/null || fail "rsync is missing (make test-deps installs it)"
mkdir "$work/offsite"
node="$root/var/lib/norva-edge"
offsite() { "$root/opt/norva-edge/sbin/norva-edge-offsite-copy" --data "$node" "$@"; }
printf '{"POS_LOG_LEVEL": "INFO"}\n' > "$node/config/Norva.Edge.Backend.json"
chmod 0600 "$node/config/Norva.Edge.Backend.json"
# A settings file left readable by others here arrives owner-only all the same.
printf '{}\n' > "$node/config/windows-printers.json"
chmod 0644 "$node/config/windows-printers.json"
offsite "$work/offsite/new/" 2>"$work/offsite.log" || { cat "$work/offsite.log" >&2; fail "the off-site copy of a new node failed"; }
grep -q "no named backup yet" "$work/offsite.log" || fail "the off-site copy does not say that there is no backup yet"
[ "$(cd "$work/offsite/new" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./config ./config/Norva.Edge.Backend.json ./config/windows-printers.json " ] ||
  fail "the off-site copy of a new node holds $(cd "$work/offsite/new" && find . | tr '\n' ' ')"
for f in Norva.Edge.Backend.json windows-printers.json; do
  [ "$(mode_of "$work/offsite/new/config/$f")" = 600 ] || fail "the copied config/$f is $(mode_of "$work/offsite/new/config/$f"), not 0600"
done
rm "$node/config/windows-printers.json"


# An upgrade, to a release marked here by its version and a back-end that differs, keeps the replaced
# programs and their version for a rollback and narrows a data folder made too wide.
first_version="$(cat "$root/opt/norva-edge/share/VERSION")"
cp -a "$pkg" "$work/upgrade"
echo "$first_version-next" > "$work/upgrade/share/VERSION"
printf 'next' >> "$work/upgrade/bin/norva-edge-backend"
chmod 0755 "$root/var/lib/norva-edge"
"$work/upgrade/install.sh" --root "$root" >/dev/null 2>&1 || fail "a second install.sh failed"
[ -x "$root/opt/norva-edge/bin.previous/norva-edge-backend" ] || fail "the replaced programs are not kept in bin.previous"
[ "$(mode_of "$root/var/lib/norva-edge")" = 700 ] || fail "an existing data folder is not narrowed to 0700"
[ "$(cat "$root/opt/norva-edge/share/VERSION")" = "$first_version-next" ] || fail "the upgrade did not write its version"
cmp -s "$root/opt/norva-edge/bin/norva-edge-backend" "$work/upgrade/bin/norva-edge-backend" || fail "the upgrade did not install its back-end"

# The rollback puts back the earlier programs and the version they are, and keeps the failed ones.
"$root/opt/norva-edge/sbin/norva-edge-rollback" --root "$root" >/dev/null 2>"$work/rollback.log" ||
  { cat "$work/rollback.log" >&2; fail "the rollback failed"; }
cmp -s "$root/opt/norva-edge/bin/norva-edge-backend" "$pkg/bin/norva-edge-backend" || fail "the rollback did not put back the earlier back-end"
cmp -s "$root/opt/norva-edge/bin.failed/norva-edge-backend" "$work/upgrade/bin/norva-edge-backend" || fail "the rollback did not keep the failed back-end in bin.failed"
[ ! -e "$root/opt/norva-edge/bin.previous" ] || fail "bin.previous is left after the rollback"
[ "$(cat "$root/opt/norva-edge/share/VERSION")" = "$first_version" ] ||
  fail "after the rollback share/VERSION reads $(cat "$root/opt/norva-edge/share/VERSION"), not $first_version"
grep -q "nothing to restore: no start since the upgrade migrated a store" "$work/rollback.log" ||
  fail "a rollback of an upgrade that never started does not say that there is nothing to restore: $(cat "$work/rollback.log")"
# With nothing left to put back, a second rollback changes nothing and says so.
if "$root/opt/norva-edge/sbin/norva-edge-rollback" --root "$root" >/dev/null 2>"$work/rollback.log"; then fail "a second rollback succeeded"; fi
grep -q "no earlier release" "$work/rollback.log" || fail "a rollback without bin.previous does not say why it stops"
cmp -s "$root/opt/norva-edge/bin/norva-edge-backend" "$pkg/bin/norva-edge-backend" || fail "a refused rollback changed the programs"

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
# After the back-end ran (its database and the guests store) and the adapter migrated its store, two
# cash closes and a first export: the settings and archives, and tonight's folder with the newest named
# backup (not an older one, not a copy still being written, not a migration snapshot) and verified
# copies of the two stores, everything owner-only.
(cd "$node" && env -i PATH=/usr/bin:/bin WINDOWS_PRINTERS_STORE_PATH=data/windows-printers.db \
  "$root/opt/norva-edge/bin/norva-edge-adapter-windows" >"$work/adapter.log" 2>&1) ||
  { tail -20 "$work/adapter.log" >&2; fail "the installed adapter did not make its store"; }
for store in pos-edge.db guests.db windows-printers.db; do [ -f "$node/data/$store" ] || fail "no data/$store to copy"; done
backups="$node/data/backups"
mkdir -p -m 0700 "$backups" "$node/data/archives"
for f in pos-backend_backup_after_cash_session_close_20260301T220000Z.db pos-backend_backup_after_cash_session_close_20260302T220000Z.db \
  pos-backend_backup_after_cash_session_close_20260303T220000Z.db.tmp migration-pos-backend-abc-123.db; do
  printf '%s' "$f" > "$backups/$f"
done
# Written in another order than their names: the time in the name decides.
touch -d '2026-03-03 22:00' "$backups/pos-backend_backup_after_cash_session_close_20260301T220000Z.db"
touch -d '2026-03-02 22:00' "$backups/pos-backend_backup_after_cash_session_close_20260302T220000Z.db"
printf 'day' > "$node/data/archives/2026-03-01.archive"
chmod 0600 "$backups"/* "$node/data/archives"/*
# Modes made too wide here are narrowed at the destination.
chmod 0644 "$backups/pos-backend_backup_after_cash_session_close_20260302T220000Z.db" "$node/data/archives/2026-03-01.archive"
closed="$work/offsite/closed"
offsite "$closed/" 2>"$work/offsite.log" || { cat "$work/offsite.log" >&2; fail "the off-site copy after a close failed"; }
tonight="$(ls "$closed/nights")"
[[ "$tonight" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || fail "the off-site copy wrote the night folders $tonight"
want="./archives ./archives/2026-03-01.archive ./config ./config/Norva.Edge.Backend.json ./nights ./nights/NIGHT"
want+=" ./nights/NIGHT/guests.db ./nights/NIGHT/pos-backend_backup_after_cash_session_close_20260302T220000Z.db ./nights/NIGHT/windows-printers.db "
got="$(cd "$closed" && find . -mindepth 1 | sed "s|/$tonight|/NIGHT|" | sort | tr '\n' ' ')"
[ "$got" = "$want" ] || fail "the off-site copy after a close holds $got, not $want"
wrong="$(cd "$closed" && find . -mindepth 1 \( -type f ! -perm 0600 -o -type d ! -perm 0700 \) -printf '%p %m\n')"
[ -z "$wrong" ] || fail "the off-site copy is not owner-only: $wrong"
for f in windows-printers.db guests.db; do grep -q "$f" "$work/offsite.log" || fail "the off-site copy does not name $f"; done
# The copies of the stores are whole databases the tools read back.
"$root/opt/norva-edge/bin/norva-adapter-dbtool" -db "$closed/nights/$tonight/windows-printers.db" | grep -q '"present":true' ||
  fail "the copied printer bindings are not a database the adapter's tool reads"
"$root/opt/norva-edge/bin/norva-backend-dbtool" -db "$closed/nights/$tonight/guests.db" -backup-module edge-guests | grep -q '"present":true' ||
  fail "the copied guest profiles are not a database the tool reads"

# The destination keeps the newest KEEP_NIGHTS nights of its settings; other names there stay.
mkdir -p "$closed/nights/2026-01-01" "$closed/nights/2026-01-02" "$closed/nights/2026-01-03" "$closed/nights/notes"
printf 'x' > "$closed/nights/2026-01-01/old.db"
printf 'KEEP_NIGHTS=2\n' > "$work/offsite.conf"
offsite --settings "$work/offsite.conf" "$closed/" 2>"$work/offsite.log" || { cat "$work/offsite.log" >&2; fail "the pruning off-site copy failed"; }
[ "$(ls "$closed/nights" | tr '\n' ' ')" = "2026-01-03 $tonight notes " ] || fail "after pruning to 2 nights: $(ls "$closed/nights" | tr '\n' ' ')"
grep -q "removed the nights 2026-01-02 2026-01-01" "$work/offsite.log" || fail "the off-site copy does not say which nights it removed"
# The settings are read as /etc/default files are written and never run. Each line below is a whole
# settings file: the nights it keeps of ten, and whether the run names a line it could not take (and
# exits 4 once it has copied everything, tonight included, removing no night: the line may have meant
# to keep more) or not (exit 0).
tmarks="$work/settings-ran"
settings_cases=(
  '3|ok|KEEP_NIGHTS=3'
  '3|ok|KEEP_NIGHTS="3"'
  "3|ok|KEEP_NIGHTS='3'"
  '3|ok|export KEEP_NIGHTS=3'
  '3|ok|export KEEP_NIGHTS="3"  # three nights'
  '3|ok|   KEEP_NIGHTS=3'
  $'3|ok|\t KEEP_NIGHTS=3 \t'
  '3|ok|KEEP_NIGHTS=3 # three nights'
  '7|ok|# KEEP_NIGHTS=3'
  '7|ok|   '
  '10|bad|KEEP_NIGHTS=0'
  '10|bad|KEEP_NIGHTS=30d'
  '10|bad|KEEP_NIGHT=30'
  '10|bad|KEEP_NIGHTS=seven'
  '10|bad|KEEP_NIGHTS=""'
  '10|bad|KEEP_NIGHTS="3'
  '10|bad|KEEP_NIGHTS=3 4'
  '10|bad|KEEP_NIGHTS="3"x'
  '10|bad|KEEP_NIGHTS = 3'
  '10|bad|export'
  '10|bad|KEEP=3'
  "10|bad|KEEP_NIGHTS=\$(touch $tmarks)"
  "10|bad|KEEP_NIGHTS=\"\$(touch $tmarks)\""
  "10|bad|KEEP_NIGHTS=\`touch $tmarks\`"
  '10|bad|KEEP_NIGHTS=3;touch '"$tmarks"
  $'10|bad|KEEP=3\n\nexport KEEP_NIGHTS="3"'
  $'10|bad|KEEP_NIGHTS=3\nKEEP_NIGHTS=nine'
)
for c in "${settings_cases[@]}"; do
  IFS='|' read -r keep outcome lines <<<"${c%%$'\n'*}"
  [[ "$c" != *$'\n'* ]] || lines="$lines"$'\n'"${c#*$'\n'}"
  printf '%s\n' "$lines" > "$work/offsite.conf"
  rm -rf "$closed/nights"
  for d in 01 02 03 04 05 06 07 08 09; do mkdir -p "$closed/nights/2026-01-$d"; done
  status=0
  offsite --settings "$work/offsite.conf" "$closed/" 2>"$work/offsite.log" || status=$?
  shown="$(printf '%q' "$lines")"
  if [ "$outcome" = ok ]; then
    [ "$status" -eq 0 ] || { cat "$work/offsite.log" >&2; fail "the settings $shown: exit $status, not 0"; }
    if grep -q "error:" "$work/offsite.log"; then cat "$work/offsite.log" >&2; fail "the settings $shown are named as wrong"; fi
  else
    [ "$status" -eq 4 ] || { cat "$work/offsite.log" >&2; fail "the settings $shown: exit $status, not 4"; }
    grep -q "error: $work/offsite.conf:[0-9]*: " "$work/offsite.log" || fail "the settings $shown are not named with their line"
  fi
  [ -f "$closed/nights/$tonight/guests.db" ] || fail "the settings $shown: tonight's folder was not written"
  kept="$(find "$closed/nights" -mindepth 1 -maxdepth 1 -name '20*' | wc -l)"
  [ "$kept" -eq "$keep" ] || { cat "$work/offsite.log" >&2; fail "the settings $shown kept $kept nights, not $keep"; }
  [ ! -e "$tmarks" ] || fail "the settings $shown were run"
done
# A settings file named on the command line that does not exist stops the copy with its name, before
# anything is copied or removed.
rm -rf "$closed/nights"
for d in 01 02 03 04 05 06 07 08 09; do mkdir -p "$closed/nights/2026-01-$d"; done
status=0
offsite --settings "$work/no-such.conf" "$closed/" 2>"$work/offsite.log" || status=$?
[ "$status" -ne 0 ] || fail "an off-site copy with a missing --settings file exited 0"
grep -q "error: the settings file $work/no-such.conf (--settings) does not exist" "$work/offsite.log" ||
  fail "a missing --settings file is not named: $(cat "$work/offsite.log")"
[ "$(ls "$closed/nights" | wc -l)" -eq 9 ] || fail "an off-site copy with a missing --settings file changed the nights"

# A cash session closed after the newest backup: that close's backup was not written. The rest is
# copied, no night is written or removed, and the copy says so and fails.
python3 - "$node/data/pos-edge.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
# The site the session belongs to, so that the store's own checks still hold.
c.executescript(
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, 't', 't');"
    "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at) VALUES ('node-1', 'rest-1', 'EDGE-1', 'Edge', 'edge-node', 1, 't', 't', 't');"
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES ('role-1', 'Cashier', '{}', 1, 't', 't');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', '', 1, 't', 't');"
    "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-1', 'rest-1', 'node-1', 'emp-1', 'open', '2026-03-03', 't', 0, 't', 't');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 'tab-1', 't', 't');")
c.execute("INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
          "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
          "sales_point_sequence, closed_at) VALUES ('cs-1', 'e-cs-1', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', "
          "'closed', '2026-03-03', 0, 't', 't', 't', 1, '2026-03-03T21:30:00.5Z')")
c.commit()
PY
stale_status=0
offsite "$work/offsite/stale/" 2>"$work/offsite.log" || stale_status=$?
[ "$stale_status" -eq 3 ] || { cat "$work/offsite.log" >&2; fail "an off-site copy with a backup older than the last close exited $stale_status, not 3"; }
grep -q "older than the last cash session close (2026-03-03T21:30:00.5Z)" "$work/offsite.log" || fail "the stale backup is not told: $(cat "$work/offsite.log")"
[ "$(cd "$work/offsite/stale" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')" = "./archives ./config " ] ||
  fail "an off-site copy with a stale backup holds $(cd "$work/offsite/stale" && find . -mindepth 1 -maxdepth 1 | tr '\n' ' ')"
# Once a backup of that close exists, the night is done again.
printf 'x' > "$backups/pos-backend_backup_after_cash_session_close_20260303T213001Z.db"
offsite "$work/offsite/stale/" 2>"$work/offsite.log" || { cat "$work/offsite.log" >&2; fail "the off-site copy after a new backup failed"; }
[ -f "$work/offsite/stale/nights/$(date +%F)/pos-backend_backup_after_cash_session_close_20260303T213001Z.db" ] ||
  fail "the new backup did not arrive"

# A destination it cannot write to fails with rsync's status, and says so.
if offsite "$work/offsite/missing/parent/" 2>"$work/offsite.log"; then fail "an off-site copy to a missing folder succeeded"; fi
grep -q "rsync failed" "$work/offsite.log" || fail "a failed off-site copy does not say so"

# Rolling back an upgrade keeps every sale made before it: of an upgrade whose start migrated the
# database, the rollback restores the snapshot that start took, and of one whose start migrated
# nothing it restores nothing (while an earlier upgrade's snapshot is the newest in data/backups).
# A sale is an order written while the back-end is stopped.
sale() {
  python3 - "$node/data/pos-edge.db" "$1" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
          "guest_count, opened_at, closed_at, created_at, updated_at) VALUES (?, ?, 'rest-1', 'node-1', 'sh-1', "
          "'closed', 'tab-1', 'T1', 2, 't', 't', 't', 't')", (sys.argv[2], "e-" + sys.argv[2]))
c.commit()
PY
}
sales_in() {
  python3 -c 'import sqlite3, sys; print(" ".join(r[0] for r in sqlite3.connect(sys.argv[1]).execute("SELECT id FROM orders ORDER BY id")))' "$1"
}
backend_up() {
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  (cd "$node" && exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work/run" POS_HTTP_ADDR="127.0.0.1:$port" \
    "$root/opt/norva-edge/bin/norva-edge-backend" >"$work/backend.log" 2>&1) &
  backend_pid=$!
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null && return 0
    kill -0 "$backend_pid" 2>/dev/null || { tail -20 "$work/backend.log" >&2; fail "the back-end exited at start ($1)"; }
    sleep 0.2
  done
  tail -20 "$work/backend.log" >&2
  fail "the back-end never answered /health ($1)"
}
backend_down() {
  local status=0
  kill -TERM "$backend_pid"
  wait "$backend_pid" || status=$?
  backend_pid=""
  [ "$status" -eq 0 ] || { tail -20 "$work/backend.log" >&2; fail "the back-end exited $status on SIGTERM ($1)"; }
}
rollback() { "$root/opt/norva-edge/sbin/norva-edge-rollback" --root "$root" >/dev/null 2>"$work/rollback.log"; }
record="$node/data/pos-edge.db.migration-snapshots.jsonl"

# An upgrade whose start migrates the database: the store stands at the schema before the last one,
# as the release before would have left it (the last version's index and bookkeeping rows taken out).
python3 - "$node/data/pos-edge.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
last = c.execute("SELECT max(version) FROM db_migration_checksums").fetchone()[0]
c.executescript("DROP INDEX pos_sync_outbox_aggregate_status_sequence;"
                f"DELETE FROM goose_db_version WHERE version_id = {last}; DELETE FROM db_migration_checksums WHERE version = {last};")
c.commit()
PY
sale before-migrating-upgrade
"$work/upgrade/install.sh" --root "$root" >/dev/null 2>"$work/install.log" || { cat "$work/install.log" >&2; fail "the migrating upgrade's install.sh failed"; }
backend_up "the migrating upgrade"
[ -f "$record" ] && [ "$(wc -l <"$record")" -eq 1 ] || fail "the start that migrated wrote no record of its snapshot"
snapshot="$(sed -n 's/.*"snapshot":"\([^"]*\)".*/\1/p' "$record")"
[ -f "$snapshot" ] || fail "the record names $snapshot, which is not there"
# The back-end writes its log lines from a buffer a little after they are logged: the line is waited for.
logged_snapshot() {
  grep '"database startup migration"' "$work/backend.log" | grep '"pos-backend"' | grep -q "\"snapshot\":\"$snapshot\""
}
for _ in $(seq 1 100); do logged_snapshot && break; sleep 0.2; done
logged_snapshot || fail "the start's log does not name its snapshot"
# While the back-end has the store open the rollback refuses, and changes nothing.
if rollback; then fail "a rollback with the back-end running succeeded"; fi
grep -q "data/pos-edge.db is open in process" "$work/rollback.log" || fail "the refused rollback does not say why: $(cat "$work/rollback.log")"
cmp -s "$root/opt/norva-edge/bin/norva-edge-backend" "$work/upgrade/bin/norva-edge-backend" && [ -f "$record" ] ||
  fail "a refused rollback changed the programs or the record"
backend_down "the migrating upgrade"
sale after-migrating-upgrade
rollback || { cat "$work/rollback.log" >&2; fail "the rollback of the migrating upgrade failed"; }
grep -q "restored data/pos-edge.db from $snapshot" "$work/rollback.log" || fail "the rollback does not name the snapshot it restored: $(cat "$work/rollback.log")"
[ ! -e "$record" ] || fail "the record of the restored store is left in place"
aside="$(ls -d "$node"/data/before-rollback-*)"
[ "$(sales_in "$aside/pos-edge.db")" = "after-migrating-upgrade before-migrating-upgrade" ] ||
  fail "the store the rollback replaced is not kept aside whole: $(sales_in "$aside/pos-edge.db")"
[ "$(mode_of "$node/data/pos-edge.db")" = 600 ] || fail "the restored store is $(mode_of "$node/data/pos-edge.db"), not 0600"
backend_up "the release put back after the migrating upgrade"
backend_down "the release put back after the migrating upgrade"
[ "$(sales_in "$node/data/pos-edge.db")" = "before-migrating-upgrade" ] ||
  fail "after rolling back the migrating upgrade the sales are: $(sales_in "$node/data/pos-edge.db")"

# An upgrade whose start migrates nothing (both releases' schemas end alike): nothing is restored,
# though the newest snapshot in data/backups (an earlier upgrade's) holds an older store.
sale before-plain-upgrade
"$work/upgrade/install.sh" --root "$root" >/dev/null 2>"$work/install.log" || { cat "$work/install.log" >&2; fail "the plain upgrade's install.sh failed"; }
grep -q "removed /var/lib/norva-edge/data/pos-edge.db.migration-snapshots.jsonl" "$work/install.log" ||
  fail "the upgrade did not remove the record of the earlier upgrade's snapshot: $(cat "$work/install.log")"
backend_up "the plain upgrade"
backend_down "the plain upgrade"
[ ! -e "$record" ] || fail "a start that migrated nothing wrote a record"
ls "$node"/data/backups/migration-pos-backend-*.db >/dev/null 2>&1 || fail "no earlier upgrade's snapshot in data/backups"
sale after-plain-upgrade
rollback || { cat "$work/rollback.log" >&2; fail "the rollback of the plain upgrade failed"; }
grep -q "nothing to restore" "$work/rollback.log" || fail "the rollback of the plain upgrade does not say there is nothing to restore: $(cat "$work/rollback.log")"
backend_up "the release put back after the plain upgrade"
backend_down "the release put back after the plain upgrade"
[ "$(sales_in "$node/data/pos-edge.db")" = "after-plain-upgrade before-migrating-upgrade before-plain-upgrade" ] ||
  fail "after rolling back the plain upgrade the sales are: $(sales_in "$node/data/pos-edge.db")"
echo "install test: ok"
