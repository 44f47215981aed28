# Helpers shared by the set-up scripts. The caller sets SCRIPT_NAME (the log prefix) and may set
# DIE_STATUS (the exit status of die, 1 by default) before sourcing this file.

log() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; }
die() { printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2; exit "${DIE_STATUS:-1}"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@";
  elif command -v sudo >/dev/null 2>&1; then sudo "$@";
  else die "root rights are needed to install: $*"; fi
}

# apt-get install of the named packages; stale package lists are refreshed once and the install retried.
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if ! as_root apt-get install -y --no-install-recommends "$@"; then
    log "package lists look stale; running apt-get update"
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends "$@"
  fi
}
