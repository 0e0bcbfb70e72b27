#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root),
# for the native build and for the 32-bit x86 (i386) build beside it.
# Does nothing, quickly, when everything is present.
set -euo pipefail
PKGS=(build-essential cmake pkg-config python3 curl
      libcurl4-openssl-dev libssl-dev libjson-c-dev libsqlite3-dev sqlite3
      googletest libgtest-dev libgmock-dev
      lighttpd chromium
      gcc-multilib g++-multilib
      libcurl4-openssl-dev:i386 libssl-dev:i386 libjson-c-dev:i386 libsqlite3-dev:i386)
need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "$1 (run as root to install them)" >&2
    exit 1
  fi
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_root "the i386 architecture is not enabled"
  dpkg --add-architecture i386
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The :i386 libraries must carry the same versions as the native ones
  # (multi-arch), so the native ones may be upgraded along with them.
  apt-get install -y -qq "${missing[@]}"
fi
