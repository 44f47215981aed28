#!/usr/bin/env bash
# Packs the four built programs with what installing them needs (scripts/install.sh, the service unit,
# the sample configurations, the log rotation rule, the README and the operator's tools of sbin/) into
# OUT_DIR/norva-edge-VERSION-linux-x86_64.tar.gz (OUT_DIR is BUILD_DIR/dist unless given), so that a till
# can be installed from the archive without a compiler. Prints the unpacked folder beside the archive.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SCRIPT_NAME=make-dist
# shellcheck source=scripts/lib.sh
. "$ROOT/scripts/lib.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [OUT_DIR]" >&2; exit 2; }
build_dir="$(cd "$1" && pwd)" || die "no build folder $1"
programs=(norva-edge-backend norva-edge-adapter-windows norva-backend-dbtool norva-adapter-dbtool)
for p in "${programs[@]}"; do
  [ -x "$build_dir/bin/$p" ] || die "$build_dir/bin/$p is missing: build first (make build)"
done

version="$(sed -n 's/.*kBuiltInVersion = "\([^"]*\)".*/\1/p' "$ROOT/backend/platform/version/version.cpp")"
[ -n "$version" ] || die "cannot read the built-in version from backend/platform/version/version.cpp"
name="norva-edge-$version-linux-x86_64"
dist="${2:-$build_dir/dist}"
mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"
stage="$dist/$name"

rm -rf "$stage"
install -d -m 0755 "$stage/bin" "$stage/sbin" "$stage/share"
for p in "${programs[@]}"; do install -m 0755 "$build_dir/bin/$p" "$stage/bin/$p"; done
install -m 0755 "$ROOT/scripts/install.sh" "$stage/install.sh"
install -m 0644 "$ROOT/scripts/lib.sh" "$stage/lib.sh"
install -m 0755 "$ROOT/scripts/offsite-copy.sh" "$stage/sbin/norva-edge-offsite-copy"
install -m 0755 "$ROOT/scripts/rollback.sh" "$stage/sbin/norva-edge-rollback"
install -m 0644 "$ROOT/deploy/systemd/norva-edge.service" "$stage/share/norva-edge.service"
install -m 0644 "$ROOT/deploy/logrotate/norva-edge" "$stage/share/norva-edge.logrotate"
install -m 0644 "$ROOT/deploy/config/Norva.Edge.Backend.json" "$stage/share/Norva.Edge.Backend.sample.json"
install -m 0644 "$ROOT/README.md" "$stage/share/README.md"
printf '%s\n' "$version" > "$stage/share/VERSION"

tar -C "$dist" -czf "$dist/$name.tar.gz.part" "$name"
mv "$dist/$name.tar.gz.part" "$dist/$name.tar.gz"
log "packed $dist/$name.tar.gz"
printf '%s\n' "$stage"
