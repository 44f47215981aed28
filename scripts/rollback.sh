#!/usr/bin/env bash
# norva-edge-rollback: puts back the programs the last upgrade replaced. It stops norva-edge.service,
# moves /opt/norva-edge/bin to bin.failed and bin.previous to bin, and the version file
# share/VERSION back to the version of the programs put back (install.sh kept it as
# share/VERSION.previous). The database is not touched: an upgrade that migrated it left a snapshot
# in data/backups, to restore before the service is started again (the README's "Rolling back an
# upgrade"); this script says what is left to do and does not start the service.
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
if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then die "run as root"; fi
[ -d "$PREFIX/bin.previous" ] || die "$PREFIX/bin.previous does not exist: there is no earlier release to put back"
[ -d "$PREFIX/bin" ] || die "$PREFIX/bin does not exist"

if [ -z "$root" ] && [ -d /run/systemd/system ] && systemctl is-active --quiet norva-edge.service; then
  log "stopping norva-edge.service"
  systemctl stop norva-edge.service
fi

failed_version="$(cat "$SHARE/VERSION" 2>/dev/null || echo unknown)"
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
log "next: if the upgrade migrated the database, restore its snapshot (data/backups/migration-*.db) as the" \
  "README's \"Rolling back an upgrade\" says; then: systemctl start norva-edge"
