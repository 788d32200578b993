#!/usr/bin/env bash
# Runs the benchmarks: installs the packages (when missing), builds every
# target under bench/, starts a private PostgreSQL cluster, runs each
# benchmark program found in the build against a fresh database of its own,
# stops the cluster. Benchmarks are not tests: nothing here fails on a figure,
# only on a program that cannot run.
#
#   scripts/bench.sh                      every benchmark program in the build
#   scripts/bench.sh worker_bench         only the named programs
#   scripts/bench.sh worker_bench -- -pending-days 2000   arguments for them
#
# Environment: KS_BUILD_DIR (default build), KS_BENCH_PG_PORT (54339),
# KS_PG_FSYNC (off: commits do not wait for the disk, so the figures compare
# database work rather than this machine's flush latency; "on" to include it).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) selected+=("$1"); shift ;;
  esac
done
extra_args=("$@")

"$ROOT/scripts/install-deps.sh"
build_dir=${KS_BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${KS_BUILD_TYPE:-RelWithDebInfo} >/dev/null

# Each benchmark directory is a CMake directory; Ninja builds all of its
# targets as DIR/all.
targets=()
while IFS= read -r list; do
  targets+=("$(dirname "${list#"$ROOT"/}")/all")
done < <(find "$ROOT/bench" -name CMakeLists.txt | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "bench.sh: no benchmarks under $ROOT/bench" >&2
  exit 1
fi
cmake --build "$build_dir" -j "${KS_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

# The programs the build produced, by name.
programs=()
while IFS= read -r exe; do
  programs+=("$exe")
done < <(find "$build_dir/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*' | sort)
if [ ${#selected[@]} -gt 0 ]; then
  chosen=()
  for name in "${selected[@]}"; do
    match=""
    for exe in "${programs[@]}"; do [ "$(basename "$exe")" = "$name" ] && match=$exe; done
    [ -n "$match" ] || { echo "bench.sh: no benchmark program named $name in $build_dir/bench" >&2; exit 1; }
    chosen+=("$match")
  done
  programs=("${chosen[@]}")
fi
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench.sh: the build holds no benchmark programs" >&2
  exit 1
fi

port=${KS_BENCH_PG_PORT:-54339}
data=$(pg_data_dir "$ROOT/.run/bench-pg" "/tmp/kestrelon-bench-pg-$port")
KS_PG_FSYNC=${KS_PG_FSYNC:-off} "$ROOT/scripts/pg.sh" start "$data" "$port"
trap '"$ROOT/scripts/pg.sh" stop "$data"' EXIT
base_url="postgres://postgres@127.0.0.1:$port"
psql_admin() {
  PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 "$base_url/postgres?sslmode=disable" "$@"
}

status=0
for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  if ! [[ "$name" =~ ^[a-z0-9_]+$ ]]; then
    echo "bench.sh: skipping $name (a program name gives its database name: lower-case letters, digits, _)" >&2
    continue
  fi
  # A fresh database per program; its name ends in _bench, which the
  # programs require before they wipe it.
  db="${name%_bench}_bench"
  psql_admin -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" -c "CREATE DATABASE \"$db\""
  echo "== $name"
  if ! DATABASE_URL="$base_url/$db?sslmode=disable" MIGRATIONS_DIR="$ROOT/migrations" \
      "$exe" ${extra_args[@]+"${extra_args[@]}"}; then
    echo "bench.sh: $name failed" >&2
    status=1
  fi
  echo
done

# The API under wrk against pgbench on the same session check (a script of
# its own: it starts the api); only in a full run.
if [ ${#selected[@]} -eq 0 ] && [ -x "$ROOT/bench/http/authme.sh" ]; then
  cmake --build "$build_dir" --target api migrate adminseed >/dev/null
  echo "== authme"
  "$ROOT/bench/http/authme.sh" "$build_dir" "$base_url/postgres?sslmode=disable" || status=1
fi
exit $status
