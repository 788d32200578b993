#!/usr/bin/env bash
# Runs every test from nothing: installs the packages, builds, starts a private
# PostgreSQL cluster for the database tests, runs CTest, stops the cluster.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$ROOT/scripts/install-deps.sh"
build_dir=${KS_BUILD_DIR:-$ROOT/build}
build_project "$build_dir"

port=$(free_port "${KS_TEST_PG_PORT:-54329}")
data=$(pg_data_dir "$ROOT/.run/test-pg" "/tmp/kestrelon-test-pg-$port")
# A cluster left running from an earlier run is stopped first.
"$ROOT/scripts/pg.sh" stop "$data"
KS_PG_FSYNC=off "$ROOT/scripts/pg.sh" start "$data" "$port"
trap '"$ROOT/scripts/pg.sh" stop "$data"' EXIT
export KS_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"

cd "$build_dir"
ctest --output-on-failure -j "${KS_TEST_JOBS:-2}" "$@"
