#!/usr/bin/env bash
# Lays out the app's fixed paths under the NAS root R:
#   R/usr/local/Pelorum/vostrelOnedrive/bin/vostrel_onedrived  the daemon (0755)
#   R/usr/local/Pelorum/vostrelOnedrive/etc/                    settings folder (0755)
#     userlist.json  {"user":[]}   (kept when present)
#     reg_share.json {}            (kept when present)
# Usage: scripts/install.sh R DAEMON_PROGRAM
#   R: the NAS root ("/" on the NAS itself); DAEMON_PROGRAM: the built daemon.
# Run as root: the folders and files belong to root and only root writes them.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 NAS_ROOT DAEMON_PROGRAM" >&2
  exit 2
fi
root=${1%/}
program=$2
[ -d "${root:-/}" ] || { echo "$0: no folder $1" >&2; exit 1; }
[ -f "$program" ] && [ -x "$program" ] || { echo "$0: $program is no program" >&2; exit 1; }
app="$root/usr/local/Pelorum/vostrelOnedrive"

install -d -m 0755 "$app" "$app/bin" "$app/etc"
install -m 0755 "$program" "$app/bin/vostrel_onedrived"
# A list file is created once, atomically; an existing one is the NAS's state.
init_file() {
  local path=$1 text=$2 tmp
  [ -e "$path" ] && return 0
  tmp=$(mktemp "$path.XXXXXX")
  printf '%s\n' "$text" >"$tmp"
  chmod 0644 "$tmp"
  mv -n "$tmp" "$path"
  rm -f "$tmp"
}
init_file "$app/etc/userlist.json" '{"user":[]}'
init_file "$app/etc/reg_share.json" '{}'
