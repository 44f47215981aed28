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
# fails, and 4 after a complete copy when the settings held lines it could not take.
set -euo pipefail

SCRIPT_NAME=norva-edge-offsite-copy
log() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
die() { printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'USAGE'
usage: norva-edge-offsite-copy [--data DIR] [--settings FILE] DESTINATION
  DESTINATION      where the copy goes, as rsync names it: host:/folder/ over ssh, or a local folder
  --data DIR       the node's working folder (default /var/lib/norva-edge)
  --settings FILE  the settings (default /etc/default/norva-edge-offsite-copy, the defaults when it
                   is absent; a FILE named here must exist)
settings, one KEY=VALUE a line as in /etc/default files (comments, quotes, "export" allowed):
  KEEP_NIGHTS=7    how many nights the destination keeps (1 to 9999)
USAGE
  exit 2
}

here="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
data=/var/lib/norva-edge dest="" settings=/etc/default/norva-edge-offsite-copy settings_named=0
bin="$here/../bin"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) [ $# -ge 2 ] || usage; data="$2"; shift 2 ;;
    --settings) [ $# -ge 2 ] || usage; settings="$2" settings_named=1; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "$SCRIPT_NAME: unknown option: $1" >&2; usage ;;
    *) [ -z "$dest" ] || usage; dest="$1"; shift ;;
  esac
done
[ -n "$dest" ] || usage

# The settings are read as /etc/default files are written, and never run: KEY=VALUE lines, with blanks
# or "export" before them, the value plain or in single or double quotes (taken as it stands: nothing in
# it is expanded), a comment after it; blank lines and comments. A line that is no such setting, an
# unknown key or a bad value is named and the copy goes on, but removes no night at the destination
# (the line may have meant to keep more of them than the default); the run then exits 4 at its end (so
# that cron mails) unless it failed otherwise. A settings file named by --settings that does not exist
# stops the run before anything is copied: the defaults never stand in for a whole file.
keep_nights_default=7
keep_nights=$keep_nights_default
settings_faults=0
settings_fault() {
  log "error: $settings:$1: $2"
  settings_faults=$((settings_faults + 1))
}
# The value at the start of $1 (the text after "KEY="), into $value; fails with the reason in $why.
read_setting_value() {
  local text="$1" rest
  case "$text" in
    \"*)
      text="${text#\"}"
      [[ "$text" == *\"* ]] || { why="no closing double quote"; return 1; }
      value="${text%%\"*}" rest="${text#*\"}" ;;
    \'*)
      text="${text#\'}"
      [[ "$text" == *\'* ]] || { why="no closing single quote"; return 1; }
      value="${text%%\'*}" rest="${text#*\'}" ;;
    *)
      value="${text%%[[:space:]]*}" rest="${text:${#value}}" ;;
  esac
  # After the value: nothing, or blanks and then nothing or a comment.
  if [ -n "$rest" ]; then
    [[ "$rest" == [[:space:]]* ]] || { why="unexpected text after the value: $rest"; return 1; }
    rest="${rest#"${rest%%[![:space:]]*}"}"
    [[ -z "$rest" || "$rest" == '#'* ]] || { why="unexpected text after the value: $rest"; return 1; }
  fi
}
if [ "$settings_named" -eq 1 ] && [ ! -e "$settings" ]; then
  die "the settings file $settings (--settings) does not exist; nothing was copied"
fi
if [ -e "$settings" ] && { [ ! -f "$settings" ] || [ ! -r "$settings" ]; }; then
  die "the settings file $settings cannot be read; nothing was copied"
fi
if [ -f "$settings" ]; then
  number=0
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    line="${line#"${line%%[![:space:]]*}"}"
    case "$line" in '' | '#'*) continue ;; esac
    if [[ "$line" =~ ^export[[:space:]]+(.*)$ ]]; then line="${BASH_REMATCH[1]}"; fi
    if ! [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]]; then
      settings_fault "$number" "not a KEY=VALUE setting: $line"
      continue
    fi
    key="${BASH_REMATCH[1]}" text="${BASH_REMATCH[2]}"
    if [ "$key" != KEEP_NIGHTS ]; then
      settings_fault "$number" "unknown setting $key; ignored"
      continue
    fi
    value="" why=""
    read_setting_value "$text" || true
    if [ -z "$why" ] && ! [[ "$value" =~ ^[1-9][0-9]{0,3}$ ]]; then
      why="must be a whole number from 1 to 9999 (is: $value)"
    fi
    if [ -n "$why" ]; then
      settings_fault "$number" "KEEP_NIGHTS: $why"
      keep_nights=$keep_nights_default
    else
      keep_nights="$value"
    fi
  done < "$settings"
fi
# The end of a run that copied what it had to: exit 0, or 4 when the settings had lines it could not take.
finish() {
  if [ "$settings_faults" -gt 0 ]; then
    log "error: $settings: $settings_faults line(s) not taken (named above); tonight was copied, no night" \
      "was removed at the destination"
    exit 4
  fi
  exit 0
}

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
  finish
fi
# A second run of the same night replaces that night's folder. The night is named after the node's
# calendar date (its own time zone) when the copy runs.
tonight="$(date +%F)"
run_rsync -a --chmod=go-rwx --delete -- "$night/" "${dest%/}/nights/$tonight/"
log "copied $shown, and into nights/$tonight: ${copied[*]}"

# Keep the newest KEEP_NIGHTS night folders: an empty folder synced over nights/ removes the older
# ones, and only them (every other name there is protected). Settings with a line not taken remove
# nothing: that line may have been meant to keep more nights than the default.
if [ "$settings_faults" -gt 0 ]; then
  log "error: the settings hold a line not taken (named above): no night is removed at the destination"
  finish
fi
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
finish
