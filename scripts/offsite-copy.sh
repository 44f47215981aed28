#!/usr/bin/env bash
# norva-edge-offsite-copy: copies what a node cannot lose with its disk to another machine (or
# folder): the settings (config/), the newest named backup of the database (data/backups/
# pos-backend_*.db, once the node has written one: the first comes with the first cash session
# close) and the archives of closed days (data/archives/, once the first day was exported). What
# does not exist yet is left out and said so; the settings are always copied. Meant for a root cron
# job or timer once a night, for example:
#   /opt/norva-edge/sbin/norva-edge-offsite-copy backup-host:/srv/norva-edge/$(hostname)/
# The copies keep their owner-only modes (they hold PIN hashes and sessions). Exits with rsync's
# status when the copy fails.
set -euo pipefail

SCRIPT_NAME=norva-edge-offsite-copy
log() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
die() { printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2; exit 1; }

usage() {
  cat >&2 <<'USAGE'
usage: norva-edge-offsite-copy [--data DIR] DESTINATION
  DESTINATION  where the copy goes, as rsync names it: host:/folder/ over ssh, or a local folder
  --data DIR   the node's working folder (default /var/lib/norva-edge)
USAGE
  exit 2
}

data=/var/lib/norva-edge dest=""
while [ $# -gt 0 ]; do
  case "$1" in
    --data) [ $# -ge 2 ] || usage; data="$2"; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "$SCRIPT_NAME: unknown option: $1" >&2; usage ;;
    *) [ -z "$dest" ] || usage; dest="$1"; shift ;;
  esac
done
[ -n "$dest" ] || usage

command -v rsync >/dev/null || die "rsync is not installed (apt-get install rsync)"
[ -d "$data/config" ] || die "$data/config does not exist: is $data the node's working folder (--data)?"

sources=("$data/config")
# The newest backup with its final name: a copy still being written is named ….db.tmp.
newest=""
if [ -d "$data/data/backups" ]; then
  newest="$(find "$data/data/backups" -maxdepth 1 -type f -name 'pos-backend_*.db' -printf '%T@ %p\n' |
    sort -n | tail -1 | cut -d' ' -f2-)"
fi
if [ -n "$newest" ]; then
  sources+=("$newest")
else
  log "no named backup yet (the first is written when a cash session closes); copying the rest"
fi
if [ -d "$data/data/archives" ]; then
  sources+=("$data/data/archives")
else
  log "no archives yet (none until the first closed days are exported); copying the rest"
fi

status=0
rsync -a --chmod=go-rwx -- "${sources[@]}" "$dest" || status=$?
if [ "$status" -ne 0 ]; then
  log "error: rsync failed with status $status; nothing is sure to have been copied to $dest"
  exit "$status"
fi
log "copied ${sources[*]} to $dest"
