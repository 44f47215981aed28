#!/usr/bin/env bash
# norva-edge-offsite-copy: copies what a node cannot lose with its disk to another machine (or
# folder), once a night:
#   DESTINATION/config/            the settings (always)
#   DESTINATION/archives/          the archives of closed days (once the first day was exported)
#   DESTINATION/nights/YYYY-MM-DD/ this night's newest named backup of the database (data/backups/
#                                  pos-backend_*.db, once the first cash session closed), and a
#                                  consistent copy of the printer adapter's store (windows-printers.db)
#                                  and of the guests plugin's store (guests.db) where they exist
# Only the newest KEEP_NIGHTS nights are kept at the destination (settings file below, default 7);
# older night folders are removed there once a night is done. What does not exist yet is left out and
# said so. The stores are copied by the node's own database tools (a verified online copy, never the
# bare file of a live database), run as the owner of the data folder.
#
# A night is not done, and the script exits 3 after copying the rest, when the newest named backup is
# older than the last cash session close (the close's backup could not be written: see
# /api/v1/storage/status or norva_pos_named_backups_total on /metrics): the older backup already at the
# destination is not sent again as this night's, and no night is pruned.
#
# Meant for a root cron job or timer once a night, for example:
#   /opt/norva-edge/sbin/norva-edge-offsite-copy backup-host:/srv/norva-edge/$(hostname)/
# The copies are owner-only (they hold PIN hashes and sessions). Exits with rsync's status when a copy
# fails.
set -euo pipefail

SCRIPT_NAME=norva-edge-offsite-copy
log() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
die() { printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'USAGE'
usage: norva-edge-offsite-copy [--data DIR] [--settings FILE] DESTINATION
  DESTINATION      where the copy goes, as rsync names it: host:/folder/ over ssh, or a local folder
  --data DIR       the node's working folder (default /var/lib/norva-edge)
  --settings FILE  the settings (default /etc/default/norva-edge-offsite-copy; absent: the defaults)
settings, one KEY=VALUE a line:
  KEEP_NIGHTS=7    how many nights the destination keeps (1 or more)
USAGE
  exit 2
}

here="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
data=/var/lib/norva-edge dest="" settings=/etc/default/norva-edge-offsite-copy
bin="$here/../bin"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) [ $# -ge 2 ] || usage; data="$2"; shift 2 ;;
    --settings) [ $# -ge 2 ] || usage; settings="$2"; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "$SCRIPT_NAME: unknown option: $1" >&2; usage ;;
    *) [ -z "$dest" ] || usage; dest="$1"; shift ;;
  esac
done
[ -n "$dest" ] || usage

# The settings are read, not run: only the keys below, each a plain value.
keep_nights=7
if [ -f "$settings" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '' | '#'*) continue ;; esac
    key="${line%%=*}" value="${line#*=}"
    case "$key" in
      KEEP_NIGHTS) keep_nights="$value" ;;
      *) die "$settings: unknown setting: $key" ;;
    esac
  done < "$settings"
fi
[[ "$keep_nights" =~ ^[1-9][0-9]{0,3}$ ]] || die "KEEP_NIGHTS must be a whole number from 1 (is: $keep_nights)"

command -v rsync >/dev/null || die "rsync is not installed (apt-get install rsync)"
[ -d "$data/config" ] || die "$data/config does not exist: is $data the node's working folder (--data)?"
data="$(cd "$data" && pwd)"
for tool in norva-backend-dbtool norva-adapter-dbtool; do
  [ -x "$bin/$tool" ] || die "$bin/$tool is missing: run the installed $SCRIPT_NAME"
done

# The database tools run as the owner of the data folder: a tool run as root would leave root's
# files (a -shm, a lock file) beside the stores, which the service could not open any more.
owner="$(stat -c %U "$data/data")"
as_owner() {
  if [ "$(id -u)" -eq 0 ] && [ "$owner" != root ]; then runuser -u "$owner" -- "$@"; else "$@"; fi
}

# This night's folder is assembled in a private scratch folder of the owner beside the stores, so that
# the backup is linked into it rather than copied.
# A scratch folder left by a run that was killed goes once it is a day old.
find "$data/data" -maxdepth 1 -type d -name '.offsite-copy.*' -mmin +1440 -exec rm -rf -- {} + 2>/dev/null || true
scratch="$(as_owner mktemp -d "$data/data/.offsite-copy.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
as_owner install -d -m 0700 "$scratch/night"
night="$scratch/night"
copied=()

# The stamp of a backup's name: pos-backend_<label>[_<versions>]_YYYYMMDDTHHMMSSZ.db.
stamp_of() { local name="${1##*/}"; name="${name%.db}"; printf '%s' "${name##*_}"; }

# The newest backup with its final name, by the time in its name (a copy still being written is named
# ….db.tmp; the pre-migration snapshots are migration-*.db).
newest="" newest_stamp=""
if [ -d "$data/data/backups" ]; then
  while IFS= read -r -d '' f; do
    s="$(stamp_of "$f")"
    [[ "$s" =~ ^[0-9]{8}T[0-9]{6}Z$ ]] || continue
    if [[ -z "$newest_stamp" || "$s" > "$newest_stamp" ]]; then newest="$f" newest_stamp="$s"; fi
  done < <(find "$data/data/backups" -maxdepth 1 -type f -name 'pos-backend_*.db' -print0)
fi

# The last cash session close, from the live database (read only, one statement): a backup older than
# it means that close's backup was not written.
last_close="" last_close_stamp=""
if [ -f "$data/data/pos-edge.db" ]; then
  answer="$(cd "$data" && as_owner "$bin/norva-backend-dbtool" -db data/pos-edge.db -last-cash-close)" ||
    die "the last cash session close could not be read from $data/data/pos-edge.db; this night is not done"
  last_close="$(sed -n 's/.*"last_cash_session_closed_at":"\([^"]*\)".*/\1/p' <<<"$answer")"
  if [ -n "$last_close" ]; then last_close_stamp="$(date -u -d "$last_close" +%Y%m%dT%H%M%SZ)"; fi
fi
stale=0
if [ -n "$last_close_stamp" ] && [[ -z "$newest_stamp" || "$newest_stamp" < "$last_close_stamp" ]]; then
  stale=1
elif [ -n "$newest" ]; then
  ln "$newest" "$night/" 2>/dev/null || cp -P --preserve=timestamps "$newest" "$night/"
  copied+=("${newest##*/}")
else
  log "no named backup yet (the first is written when a cash session closes); copying the rest"
fi

# A verified online copy of a store by its database tool, named after the store in the night folder.
copy_store() {
  local file="$1"
  shift
  local out="$scratch/$file.snapshot" answer path
  [ "$stale" -eq 0 ] || return 0
  [ -f "$data/data/$file" ] || { log "no $file yet; copying the rest"; return 0; }
  as_owner install -d -m 0700 "$out"
  answer="$(cd "$data" && as_owner "$@" -db "data/$file" -backup-dir "$out")" ||
    die "the copy of data/$file by ${1##*/} failed; nothing was sent to $dest"
  path="$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' <<<"$answer")"
  [ -f "$path" ] || die "${1##*/} named no copy of data/$file ($answer)"
  mv "$path" "$night/$file"
  copied+=("$file")
}
copy_store windows-printers.db "$bin/norva-adapter-dbtool"
copy_store guests.db "$bin/norva-backend-dbtool" -backup-module edge-guests

sources=("$data/config")
if [ -d "$data/data/archives" ]; then
  sources+=("$data/data/archives")
else
  log "no archives yet (none until the first closed days are exported); copying the rest"
fi

run_rsync() {
  local status=0
  rsync "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    log "error: rsync failed with status $status; nothing is sure to have been copied to $dest"
    exit "$status"
  fi
}
shown="${sources[*]}"
# The folder of the nights comes owner-only with them (an empty folder here: its contents stay).
if [ "$stale" -eq 0 ] && [ ${#copied[@]} -gt 0 ]; then
  as_owner install -d -m 0700 "$scratch/nights"
  sources+=("$scratch/nights")
fi
# The modes are owner-only at the destination whatever they are here.
run_rsync -a --chmod=go-rwx -- "${sources[@]}" "$dest"
if [ "$stale" -eq 1 ]; then
  log "copied $shown"
  log "error: the newest named backup (${newest_stamp:-none}) is older than the last cash session close" \
    "($last_close): that close's backup was not written (see /api/v1/storage/status, or" \
    "norva_pos_named_backups_total on /metrics); no night folder is written, none is removed, and this" \
    "night is not done"
  exit 3
fi
if [ ${#copied[@]} -eq 0 ]; then
  log "copied $shown; nothing for a night folder yet"
  exit 0
fi
# A second run of the same night replaces that night's folder.
tonight="$(date +%F)"
run_rsync -a --chmod=go-rwx --delete -- "$night/" "${dest%/}/nights/$tonight/"
log "copied $shown, and into nights/$tonight: ${copied[*]}"

# Keep the newest KEEP_NIGHTS night folders: an empty folder synced over nights/ removes the older
# ones, and only them (every other name there is protected).
mapfile -t nights < <(rsync --list-only -- "${dest%/}/nights/" |
  awk '$1 ~ /^d/ && $NF ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ {print $NF}' | sort -r)
old=("${nights[@]:$keep_nights}")
if [ ${#old[@]} -gt 0 ]; then
  filters=()
  for n in "${old[@]}"; do filters+=(--filter "R /$n/***"); done
  as_owner install -d -m 0700 "$scratch/empty"
  run_rsync -r --delete "${filters[@]}" --filter 'P /*' -- "$scratch/empty/" "${dest%/}/nights/"
  log "removed the nights ${old[*]} (keeping the newest $keep_nights)"
fi
