#!/usr/bin/env bash
# Packs the IANA zone files (TZif) of the tzdata package into one archive that
# the programs embed: for each zone "NAME\nSIZE\n" followed by the file's bytes.
set -euo pipefail
src=${1:?zoneinfo dir}
out=${2:?output file}
tmp="$out.tmp"
: >"$tmp"
cd "$src"
find . -type f ! -path './posix/*' ! -path './right/*' | LC_ALL=C sort | while read -r f; do
  [ "$(head -c 4 "$f")" = "TZif" ] || continue
  name=${f#./}
  printf '%s\n%s\n' "$name" "$(stat -c %s "$f")" >>"$tmp"
  cat "$f" >>"$tmp"
done
mv "$tmp" "$out"
