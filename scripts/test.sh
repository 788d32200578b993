#!/usr/bin/env bash
# Runs every test from nothing: installs the packages, builds with warnings as
# errors, starts a private PostgreSQL cluster for the database tests and runs
# CTest; then builds the unit tests again with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build directory and runs them there;
# stops the cluster. Extra arguments go to both CTest runs.
#   KS_SANITIZE=0          skips the sanitizer step
#   KS_SANITIZE_LABEL      CTest label run under the sanitizers (default unit)
#   KS_SANITIZE_BUILD_DIR  its build directory (default build-sanitize)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$ROOT/scripts/install-deps.sh"
build_dir=${KS_BUILD_DIR:-$ROOT/build}
build_project "$build_dir" -DKS_WERROR=ON

port=$(free_port "${KS_TEST_PG_PORT:-54329}")
data=$(pg_data_dir "$ROOT/.run/test-pg" "/tmp/kestrelon-test-pg-$port")
# A cluster left running from an earlier run is stopped first.
"$ROOT/scripts/pg.sh" stop "$data"
KS_PG_FSYNC=off "$ROOT/scripts/pg.sh" start "$data" "$port"
trap '"$ROOT/scripts/pg.sh" stop "$data"' EXIT
export KS_TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"

started=$SECONDS
(cd "$build_dir" && ctest --output-on-failure -j "${KS_TEST_JOBS:-2}" "$@")
echo "test.sh: tests took $((SECONDS - started))s" >&2

[ "${KS_SANITIZE:-1}" = 1 ] || exit 0
started=$SECONDS
label=${KS_SANITIZE_LABEL:-unit}
san_dir=${KS_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}
cmake -S "$ROOT" -B "$san_dir" -G Ninja -DCMAKE_BUILD_TYPE=${KS_BUILD_TYPE:-RelWithDebInfo} \
  -DKS_WERROR=ON -DKS_SANITIZE=ON >/dev/null
# Only what the chosen tests need: the unit tests have a target of their own.
if [ "$label" = unit ]; then
  cmake --build "$san_dir" -j "$(nproc)" --target unit_tests
else
  cmake --build "$san_dir" -j "$(nproc)"
fi
# A finding stops the program with a report on standard error and fails its
# test; leaks are findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$san_dir" && ctest --output-on-failure -j "${KS_TEST_JOBS:-2}" -L "$label" "$@")
echo "test.sh: sanitizer step took $((SECONDS - started))s" >&2
