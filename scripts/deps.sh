#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root).
set -euo pipefail
PKGS=(build-essential cmake pkg-config python3 curl
      libcurl4-openssl-dev libssl-dev libjson-c-dev libsqlite3-dev sqlite3
      googletest libgtest-dev libgmock-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
