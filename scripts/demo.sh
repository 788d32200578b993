#!/usr/bin/env bash
# Runs the whole system on this machine from nothing: installs the packages,
# builds, starts a private PostgreSQL cluster under .run/, migrates, starts
# simulated clocks and registers them, seeds demo data, and runs the poller,
# the worker and the api until Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$ROOT/scripts/install-deps.sh"
build_dir=${KS_BUILD_DIR:-$ROOT/build}
build_project "$build_dir"

run=$ROOT/.run
mkdir -p "$run/logs"
port=${KS_DEMO_PG_PORT:-54320}
data=$(pg_data_dir "$run/pgdata" "/tmp/kestrelon-demo-pg-$port")
"$ROOT/scripts/pg.sh" start "$data" "$port"
psql_base="postgres://postgres@127.0.0.1:$port"
psql "$psql_base/postgres" -qtAc "SELECT 1 FROM pg_database WHERE datname='kestrelon'" | grep -q 1 \
  || psql "$psql_base/postgres" -qc "CREATE DATABASE kestrelon"

export DATABASE_URL="$psql_base/kestrelon?sslmode=disable"
export MIGRATIONS_DIR="$ROOT/migrations"
export JOURNAL_DIR=${JOURNAL_DIR:-$run/journal}
export EXPORT_DIR=${EXPORT_DIR:-$run/export}
export POLL_INTERVAL_SEC=${POLL_INTERVAL_SEC:-15}
export PORT=${PORT:-8080}
mkdir -p "$JOURNAL_DIR" "$EXPORT_DIR"
"$build_dir/cmd/migrate/migrate"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$ROOT/scripts/pg.sh" stop "$data"
}
trap cleanup EXIT INT TERM

start() {  # start NAME COMMAND...
  local name=$1; shift
  "$@" >>"$run/logs/$name.log" 2>&1 &
  pids+=($!)
  echo "started $name (pid $!), log: $run/logs/$name.log"
}

# Simulated clocks and demo data, when those parts are built.
if [ -x "$build_dir/tools/clocksim/clocksim" ] && [ -f "$ROOT/scripts/demo-data.sh" ]; then
  source "$ROOT/scripts/demo-data.sh"
  demo_clocks_and_data
fi

[ -x "$build_dir/cmd/poller/poller" ] && start poller "$build_dir/cmd/poller/poller"
[ -x "$build_dir/cmd/worker/worker" ] && start worker "$build_dir/cmd/worker/worker"
if [ -x "$build_dir/cmd/api/api" ]; then
  [ -x "$build_dir/cmd/adminseed/adminseed" ] && [ -f "$ROOT/scripts/demo-admin.sh" ] && source "$ROOT/scripts/demo-admin.sh"
  start api "$build_dir/cmd/api/api"
  echo "api listening on http://127.0.0.1:$PORT (try: curl http://127.0.0.1:$PORT/healthz)"
fi

echo "database: $DATABASE_URL"
echo "journal:  $JOURNAL_DIR"
echo "Kestrelon is running; press Ctrl-C to stop."
wait
