#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Idempotent: does nothing when all are present.
set -euo pipefail
pkgs=(g++ cmake ninja-build ccache pkg-config
      postgresql-15 libpqxx-dev libpq-dev
      libboost-dev libcurl4-openssl-dev nlohmann-json3-dev
      libssl-dev libcrypt-dev libargon2-dev tzdata
      libgtest-dev libgmock-dev libbenchmark-dev wrk curl jq caddy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
