#!/usr/bin/env bash
# norva-edge-rollback: puts back the release the last upgrade replaced, its programs and, where a start
# of the upgrade migrated a store, that store as the release before left it.
#
# The programs: it stops norva-edge.service, moves /opt/norva-edge/bin to bin.failed and bin.previous
# to bin, and share/VERSION back to the version of the programs put back (install.sh kept it as
# share/VERSION.previous).
#
# The stores (data/pos-edge.db, data/guests.db, data/windows-printers.db): a start that migrates a store
# holding data first writes a verified snapshot of it and appends a line naming that snapshot to the
# store's record, <store>.migration-snapshots.jsonl beside it; install.sh removes the records when it
# installs an upgrade. So a store with a record was migrated since the upgrade, and the first line
# names the snapshot of the store as the release before left it: the rollback restores that snapshot
# as the store, owned by the data folder's owner, mode 0600, and keeps the store's current files (with
# its -wal, -shm and its record) in data/before-rollback-<time>/. A store without a record was not
# migrated since the upgrade and is left as it is, with every sale in it. Nothing is changed unless
# every snapshot to restore is there and no program has a store open. The service is not started.
set -euo pipefail

SCRIPT_NAME=norva-edge-rollback
log() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
die() { printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'USAGE'
usage: norva-edge-rollback [--root DIR]
  --root DIR   roll back the install under DIR instead of / (a staging root: no systemd)
USAGE
  exit 2
}

root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root="$(realpath -m "$2")"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "$SCRIPT_NAME: unknown argument: $1" >&2; usage ;;
  esac
done

PREFIX="$root/opt/norva-edge"
SHARE="$PREFIX/share"
DATA="$root/var/lib/norva-edge"
# Each store, and the tool (with its flags) that reads it back.
STORES=(pos-edge.db guests.db windows-printers.db)
declare -A STORE_TOOL=(
  [pos-edge.db]="norva-backend-dbtool"
  [guests.db]="norva-backend-dbtool -backup-module edge-guests"
  [windows-printers.db]="norva-adapter-dbtool"
)
RECORD_SUFFIX=.migration-snapshots.jsonl

if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then die "run as root"; fi
[ -d "$PREFIX/bin.previous" ] || die "$PREFIX/bin.previous does not exist: there is no earlier release to put back"
[ -d "$PREFIX/bin" ] || die "$PREFIX/bin does not exist"

systemd_service=0
if [ -z "$root" ] && [ -d /run/systemd/system ]; then systemd_service=1; fi
if [ "$systemd_service" -eq 1 ] && systemctl is-active --quiet norva-edge.service; then
  log "stopping norva-edge.service"
  systemctl stop norva-edge.service
fi

failed_version="$(cat "$SHARE/VERSION" 2>/dev/null || echo unknown)"
owner=""
[ -d "$DATA/data" ] && owner="$(stat -c %U "$DATA/data")"
# Files of the stores are made and read as the data folder's owner, as the service does: what root
# would copy could be a file the service user may not read.
as_owner() {
  if [ "$(id -u)" -eq 0 ] && [ -n "$owner" ] && [ "$owner" != root ]; then runuser -u "$owner" -- "$@"; else "$@"; fi
}

# A process that has the file open, as "PID (name)"; fails when none has.
holder_of() {
  local file pattern link pid
  file="$(readlink -f -- "$1")"
  pattern="$(printf '%s' "$file" | sed 's/[][*?\\]/\\&/g')"
  link="$(find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" -print -quit 2>/dev/null || true)"
  [ -n "$link" ] || return 1
  pid="${link#/proc/}"
  pid="${pid%%/*}"
  printf '%s (%s)' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
}

# The stores to restore, each with the snapshot its record's first line names, checked before anything
# is changed.
restores=() snapshots=() froms=() tos=()
for store in "${STORES[@]}"; do
  record="$DATA/data/$store$RECORD_SUFFIX"
  [ -e "$record" ] || continue
  [ -f "$record" ] && [ ! -L "$record" ] || die "$record is not a plain file; nothing was changed"
  first="$(head -n 1 -- "$record")"
  snapshot="$(sed -n 's/.*"snapshot":"\([^"\\]*\)".*/\1/p' <<<"$first")"
  from="$(sed -n 's/.*"from_version":\([0-9]*\).*/\1/p' <<<"$first")"
  to="$(sed -n 's/.*"to_version":\([0-9]*\).*/\1/p' <<<"$first")"
  [ -n "$snapshot" ] && [ -n "$from" ] ||
    die "$record: its first line names no snapshot ($first); nothing was changed: restore data/$store by hand (the README's \"Restore\")"
  case "${snapshot##*/}" in
    migration-*.db) ;;
    *) die "$record names $snapshot, which is no pre-migration snapshot; nothing was changed" ;;
  esac
  [ -f "$snapshot" ] && [ ! -L "$snapshot" ] ||
    die "the snapshot $snapshot that the upgrade's start took of data/$store before migrating it is gone;" \
      "nothing was changed: restore data/$store by hand from a backup of the release before (the README's \"Restore\")"
  if [ -n "$owner" ] && [ "$(stat -c %U "$snapshot")" != "$owner" ]; then
    die "the snapshot $snapshot is not $owner's, as the snapshots the service takes are; nothing was changed"
  fi
  restores+=("$store") snapshots+=("$snapshot") froms+=("$from") tos+=("$to")
done
if [ ${#restores[@]} -gt 0 ]; then
  for store in "${STORES[@]}"; do
    for f in "$DATA/data/$store" "$DATA/data/$store-wal"; do
      [ -e "$f" ] || continue
      if holder="$(holder_of "$f")"; then
        die "data/$store is open in process $holder: stop the back-end (systemctl stop norva-edge, or the" \
          "process itself) and run the rollback again; nothing was changed"
      fi
    done
  done
fi

rm -rf "$PREFIX/bin.failed"
mv "$PREFIX/bin" "$PREFIX/bin.failed"
mv "$PREFIX/bin.previous" "$PREFIX/bin"
if [ -f "$SHARE/VERSION.previous" ]; then
  [ ! -f "$SHARE/VERSION" ] || mv "$SHARE/VERSION" "$SHARE/VERSION.failed"
  mv "$SHARE/VERSION.previous" "$SHARE/VERSION"
  log "put back $(cat "$SHARE/VERSION") in $PREFIX/bin; $failed_version is kept in $PREFIX/bin.failed"
else
  # An install older than the one that keeps the replaced version: which one is back is not known.
  rm -f "$SHARE/VERSION"
  log "put back the earlier programs in $PREFIX/bin (their version was not recorded; share/VERSION is removed);" \
    "$failed_version is kept in $PREFIX/bin.failed"
fi

if [ ${#restores[@]} -eq 0 ]; then
  log "nothing to restore: no start since the upgrade migrated a store (there is no" \
    "data/*$RECORD_SUFFIX), so every store stays as it is, with every sale; older snapshots in" \
    "data/backups belong to earlier upgrades and are not this one's way back"
else
  aside="$DATA/data/before-rollback-$(date -u +%Y%m%dT%H%M%SZ)"
  as_owner install -d -m 0700 "$aside"
  for i in "${!restores[@]}"; do
    store="${restores[$i]}" snapshot="${snapshots[$i]}"
    for f in "$DATA/data/$store" "$DATA/data/$store-wal" "$DATA/data/$store-shm" "$DATA/data/$store-journal" \
      "$DATA/data/$store$RECORD_SUFFIX"; do
      [ ! -e "$f" ] || mv -- "$f" "$aside/"
    done
    as_owner cp --preserve=timestamps -- "$snapshot" "$DATA/data/$store.restoring"
    as_owner chmod 0600 "$DATA/data/$store.restoring"
    mv -- "$DATA/data/$store.restoring" "$DATA/data/$store"
    read -r -a tool <<<"${STORE_TOOL[$store]}"
    if ! (cd "$DATA" && as_owner "$PREFIX/bin/${tool[0]}" -db "data/$store" "${tool[@]:1}" >/dev/null); then
      log "warning: ${tool[0]} of the release put back does not read the restored data/$store; see the README's \"Restore\""
    fi
    log "restored data/$store from $snapshot: the store at version ${froms[$i]}, as the release before left it" \
      "(the upgrade's start had migrated it to ${tos[$i]:-a later version})"
  done
  log "the files they replaced are kept in $aside: what was written to those stores since the upgrade is" \
    "there, not in the restored stores"
fi
if [ "$systemd_service" -eq 1 ]; then
  log "next: systemctl start norva-edge"
else
  log "next: start $PREFIX/bin/norva-edge-backend as ${owner:-the service user} from $DATA"
fi
