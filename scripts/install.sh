#!/usr/bin/env bash
# Installs Norva Edge from the folder this script is in (the unpacked archive of make dist): the four
# programs into /opt/norva-edge/bin (the ones they replace kept in bin.previous, their version in
# share/VERSION.previous), the operator's tools norva-edge-offsite-copy and norva-edge-rollback into
# /opt/norva-edge/sbin, the system user norva, the owner-only data folder /var/lib/norva-edge (the
# service's working folder, which holds config/ and data/), the systemd unit norva-edge.service and the
# log rotation rule; then it enables and starts the service. Needs no compiler: the runtime libraries come from Debian's packages. Safe to run again, which
# is how an upgrade is installed: a running service is stopped first and started again after. An
# upgrade also removes the stores' migration records (data/*.migration-snapshots.jsonl): from then on
# they name only the snapshots that the new release's starts take before migrating a store, which is
# what norva-edge-rollback restores.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SCRIPT_NAME=norva-edge-install
# shellcheck source=scripts/lib.sh
. "$HERE/lib.sh"

usage() {
  cat >&2 <<'USAGE'
usage: install.sh [--root DIR] [--no-start]
  --root DIR   install under DIR instead of / (a staging root: no packages, user, ownership or systemd)
  --no-start   install and enable the service without starting it
USAGE
  exit 2
}

root="" start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root="$(realpath -m "$2")"; shift 2 ;;
    --no-start) start=0; shift ;;
    -h | --help) usage ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage ;;
  esac
done

PREFIX=/opt/norva-edge
DATA=/var/lib/norva-edge
UNIT=/etc/systemd/system/norva-edge.service
LOGROTATE=/etc/logrotate.d/norva-edge
SERVICE_USER=norva
PROGRAMS=(norva-edge-backend norva-edge-adapter-windows norva-backend-dbtool norva-adapter-dbtool)
# The operator's tools; kept out of bin, so that a rollback of the programs leaves them in place.
TOOLS=(norva-edge-offsite-copy norva-edge-rollback)
# What the programs load at run time on Debian 12 (the shared libraries they link, the zone database,
# the font of PDF printing), and what the installed rule and tools use: logrotate for the log
# rotation rule, rsync for norva-edge-offsite-copy.
RUNTIME_PACKAGES=(
  libstdc++6 libssl3 libcurl4 libicu72 libfmt9 libdate-tz3 libcpp-httplib0.11 libpq5 zlib1g libcairo2
  tzdata fonts-dejavu-core ca-certificates logrotate rsync
)

for p in "${PROGRAMS[@]}"; do [ -x "$HERE/bin/$p" ] || die "$HERE/bin/$p is missing: run this script from the unpacked archive"; done
for t in "${TOOLS[@]}"; do [ -x "$HERE/sbin/$t" ] || die "$HERE/sbin/$t is missing: run this script from the unpacked archive"; done

staged=0
[ -n "$root" ] && staged=1
if [ "$staged" -eq 0 ] && [ "$(id -u)" -ne 0 ]; then die "run as root (sudo $0)"; fi
systemd_up=0
[ "$staged" -eq 0 ] && [ -d /run/systemd/system ] && systemd_up=1

install_runtime_packages() {
  local missing=()
  for pkg in "${RUNTIME_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing the runtime libraries: ${missing[*]}"
  apt_install "${missing[@]}"
}

make_user() {
  if ! getent passwd "$SERVICE_USER" >/dev/null; then
    log "creating the system user $SERVICE_USER"
    useradd --system --user-group --home-dir "$DATA" --no-create-home --shell /usr/sbin/nologin "$SERVICE_USER"
  fi
  # USB receipt printers are writable by the group lp.
  if getent group lp >/dev/null; then usermod -a -G lp "$SERVICE_USER"; fi
}

# An owner-only folder of the service user; an existing one is narrowed (install -d sets the mode of an
# existing folder too).
private_dir() {
  local dir="$root$1"
  install -d -m 0700 "$dir"
  [ "$staged" -eq 1 ] || chown "$SERVICE_USER:$SERVICE_USER" "$dir"
}

upgraded=0
install_programs() {
  local bin="$root$PREFIX/bin" next="$root$PREFIX/bin.next"
  install -d -m 0755 "$root$PREFIX" "$root$PREFIX/share" "$root$PREFIX/sbin"
  rm -rf "$next"
  install -d -m 0755 "$next"
  for p in "${PROGRAMS[@]}"; do install -m 0755 "$HERE/bin/$p" "$next/$p"; done
  if [ -d "$bin" ]; then
    upgraded=1
    rm -rf "$root$PREFIX/bin.previous"
    mv "$bin" "$root$PREFIX/bin.previous"
    # The version of the programs kept, for a rollback to put back with them.
    rm -f "$root$PREFIX/share/VERSION.previous"
    if [ -f "$root$PREFIX/share/VERSION" ]; then cp -p "$root$PREFIX/share/VERSION" "$root$PREFIX/share/VERSION.previous"; fi
  fi
  mv "$next" "$bin"
  for f in README.md VERSION Norva.Edge.Backend.sample.json; do install -m 0644 "$HERE/share/$f" "$root$PREFIX/share/$f"; done
  for t in "${TOOLS[@]}"; do install -m 0755 "$HERE/sbin/$t" "$root$PREFIX/sbin/$t"; done
}

install_unit() {
  install -d -m 0755 "$(dirname "$root$UNIT")" "$(dirname "$root$LOGROTATE")"
  install -m 0644 "$HERE/share/norva-edge.service" "$root$UNIT"
  install -m 0644 "$HERE/share/norva-edge.logrotate" "$root$LOGROTATE"
}

was_active=0
if [ "$staged" -eq 0 ]; then
  install_runtime_packages
  make_user
  if [ "$systemd_up" -eq 1 ] && systemctl is-active --quiet norva-edge.service; then
    was_active=1
    log "stopping the running service for the upgrade"
    systemctl stop norva-edge.service
  fi
fi

# A start migrates a store only after a verified snapshot of it, and appends the snapshot's name to the
# store's record beside it. Those of earlier upgrades are no way back from this one: the records start
# empty with each upgrade, so that a rollback restores the snapshots of this upgrade's starts, or
# nothing when they migrated nothing (the snapshots themselves stay in data/backups).
clear_migration_records() {
  local f
  for f in "$root$DATA"/data/*.migration-snapshots.jsonl; do
    [ -e "$f" ] || continue
    rm -f -- "$f"
    log "removed ${f#"$root"}: it named the snapshots of an earlier upgrade"
  done
}

install_programs
[ "$upgraded" -eq 0 ] || clear_migration_records
private_dir "$DATA"
private_dir "$DATA/config"
private_dir "$DATA/data"
install_unit
log "installed $(cat "$HERE/share/VERSION") into $root$PREFIX, data in $root$DATA"

if [ "$systemd_up" -eq 1 ]; then
  systemctl daemon-reload
  systemctl enable --quiet norva-edge.service
  if [ "$start" -eq 1 ] || [ "$was_active" -eq 1 ]; then
    systemctl start norva-edge.service
    log "norva-edge.service started: systemctl status norva-edge"
  fi
elif [ "$staged" -eq 0 ]; then
  log "systemd is not running here: start $PREFIX/bin/norva-edge-backend as $SERVICE_USER from $DATA yourself"
fi
