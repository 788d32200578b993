#!/usr/bin/env bash
# GET /api/v1/auth/me with a valid session through the api program, measured
# with wrk, against pgbench running the same session-check statements straight
# on the database, in the same run on the same machine. Prints requests/s and
# p99 latency of each and the ratio api requests/s / pgbench transactions/s:
# how much of the database's own limit survives the HTTP layer.
#
#   bench/http/authme.sh BUILD_DIR [POSTGRES_URL]
#
# BUILD_DIR holds the built targets api, migrate and adminseed. POSTGRES_URL
# names any database of a running loopback server (for example
# postgres://postgres@127.0.0.1:54339/postgres?sslmode=disable); the script
# creates and finally drops its own database authme_bench there. Without it, a
# private cluster is started with scripts/pg.sh on port KS_AUTHME_PG_PORT
# (54359, data under /tmp, fsync as KS_PG_FSYNC, default off) and stopped at
# the end unless it was already running.
#
# Environment: DURATION (15 seconds per measurement), WARMUP (3 seconds, not
# measured), WRK_CONNECTIONS (64), WRK_THREADS (2), PGBENCH_CLIENTS (16: the
# api runs at most 16 handlers, so at most 16 database sessions, at once),
# PGBENCH_THREADS (2), ROUNDS (1: rounds of pgbench then wrk; on a shared
# machine several rounds show the drift, and the median ratio is printed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

build=$(cd "${1:?usage: bench/http/authme.sh BUILD_DIR [POSTGRES_URL]}" && pwd)
given_url=${2:-}
duration=${DURATION:-15}
warmup=${WARMUP:-3}
wrk_conns=${WRK_CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
pgb_clients=${PGBENCH_CLIENTS:-16}
pgb_threads=${PGBENCH_THREADS:-2}
rounds=${ROUNDS:-1}
db_name=authme_bench
user=benchadmin
for n in "$duration" "$warmup" "$wrk_conns" "$wrk_threads" "$pgb_clients" "$pgb_threads" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] && continue
  echo "authme.sh: DURATION, WARMUP, ROUNDS and the connection, client and thread counts are positive numbers" >&2
  exit 1
done

for tool in wrk pgbench psql curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "authme.sh: $tool is not installed" >&2; exit 1; }
done
for prog in api migrate adminseed; do
  [ -x "$build/cmd/$prog/$prog" ] || { echo "authme.sh: build the target $prog in $build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestrelon-authme.XXXXXX)
api_pid=""
cluster_data=""
admin_url=""
cleanup() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    # The api stops within its shutdown deadline; never wait for ever.
    for _ in $(seq 100); do kill -0 "$api_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  if [ -n "$admin_url" ]; then
    PGOPTIONS="-c client_min_messages=warning" psql -X -q "$admin_url" -c "DROP DATABASE IF EXISTS $db_name WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  [ -n "$cluster_data" ] && "$root/scripts/pg.sh" stop "$cluster_data"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the database --------------------------------------------------------
loopback_only() {
  case "$1" in
    postgres://*@127.0.0.1[:/]* | postgresql://*@127.0.0.1[:/]* | postgres://*@localhost[:/]* | \
      postgresql://*@localhost[:/]* | postgres://127.0.0.1[:/]* | postgres://localhost[:/]*) return 0 ;;
  esac
  return 1
}
if [ -n "$given_url" ]; then
  loopback_only "$given_url" || { echo "authme.sh: the PostgreSQL URL must name 127.0.0.1 or localhost" >&2; exit 1; }
  url_base=${given_url%%\?*}
  url_query=""
  [ "$url_base" != "$given_url" ] && url_query="?${given_url#*\?}"
  [[ "$url_base" =~ ^postgres(ql)?://[^/]+/[^/]+$ ]] || {
    echo "authme.sh: the PostgreSQL URL must end in /DATABASE (with optional ?settings)" >&2; exit 1; }
  server=${url_base%/*}
  admin_url=$given_url
else
  port=${KS_AUTHME_PG_PORT:-54359}
  data="/tmp/kestrelon-authme-pg-$port"
  was_running=no
  if [ -s "$data/PG_VERSION" ] && [ -s "$data/postmaster.pid" ]; then was_running=yes; fi
  KS_PG_FSYNC=${KS_PG_FSYNC:-off} "$root/scripts/pg.sh" start "$data" "$port"
  [ "$was_running" = no ] && cluster_data=$data
  server="postgres://postgres@127.0.0.1:$port"
  url_query="?sslmode=disable"
  admin_url="$server/postgres$url_query"
fi
db_url="$server/$db_name$url_query"
# pgbench and the api's connections read and write times the same way.
export PGCONNECT_TIMEOUT=10

psql_at() { PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 "$@"; }
psql_at "$admin_url" -c "DROP DATABASE IF EXISTS $db_name WITH (FORCE)" -c "CREATE DATABASE $db_name" >/dev/null
DATABASE_URL=$db_url MIGRATIONS_DIR="$root/migrations" timeout 120 "$build/cmd/migrate/migrate" >"$work/migrate.log" 2>&1 \
  || { cat "$work/migrate.log" >&2; exit 1; }

# A password that passes the policy and is new on every run.
password="Authme-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | ENV=production SESSION_SECRET=x DATABASE_URL=$db_url \
  timeout 60 "$build/cmd/adminseed/adminseed" bootstrap "$user" >"$work/adminseed.log" 2>&1 \
  || { cat "$work/adminseed.log" >&2; exit 1; }

# --- the api ---------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
api_port=""
for p in $(seq 18931 18999); do
  if port_free "$p"; then api_port=$p; break; fi
done
[ -n "$api_port" ] || { echo "authme.sh: no free port in 18931-18999" >&2; exit 1; }
base="http://127.0.0.1:$api_port"

# A day of idle time: the session must outlive warm-up and both measurements.
PORT=$api_port DATABASE_URL=$db_url SESSION_IDLE_MINUTES=1440 ENV=development \
  "$build/cmd/api/api" >"$work/api.log" 2>&1 &
api_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/healthz" && break
  kill -0 "$api_pid" 2>/dev/null || { tail -20 "$work/api.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "$base/healthz" || { echo "authme.sh: api did not answer on $base" >&2; exit 1; }

# One sign-in (the route allows 20 a minute per address); the cookie is reused.
login_body=$(printf '{"username":"%s","password":"%s"}' "$user" "$password")
status=$(curl -s -o "$work/login.json" -D "$work/login.headers" -w '%{http_code}' \
  -H 'Content-Type: application/json' --data "$login_body" "$base/api/v1/auth/login")
[ "$status" = 200 ] || { echo "authme.sh: sign-in answered $status: $(cat "$work/login.json")" >&2; exit 1; }
token=$(sed -n 's/^[Ss]et-[Cc]ookie: ks_session=\([0-9a-f]\{64\}\);.*/\1/p' "$work/login.headers" | head -1)
[ -n "$token" ] || { echo "authme.sh: no ks_session cookie in the sign-in answer" >&2; exit 1; }
status=$(curl -s -o "$work/me.json" -w '%{http_code}' -H "Cookie: ks_session=$token" "$base/api/v1/auth/me")
[ "$status" = 200 ] || { echo "authme.sh: GET /auth/me answered $status" >&2; exit 1; }

# The session row the sign-in wrote: its id is the SHA-256 of the token.
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
stored=$(psql_at -tA "$db_url" -c "SELECT s.id FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.username = '$user'")
[ "$stored" = "$digest" ] || { echo "authme.sh: the stored session id is not the token's digest" >&2; exit 1; }

# --- the pgbench script: the statements of the session check ---------------
# Taken from the code at run time so that the two sides run the same text:
# kSelectSession and kTouchSession of src/auth/service.cpp, $1 the session
# id, $2 the time of the refresh. \gset makes pgbench fail if no row comes
# back, as the api would refuse the session.
statement() {
  awk -v name="$1" '
    index($0, "constexpr std::string_view " name " =") {
      on = 1
      line = $0
      sub(/^[^=]*= */, "", line)
      # a single-line "..." constant
      if (line ~ /^"/) { sub(/^"/, "", line); sub(/";[[:space:]]*$/, "", line); print line; exit }
      sub(/^R"sql\(/, "", line)
      if (line != "") print line
      next
    }
    on && /\)sql";/ { line = $0; sub(/\)sql";.*/, "", line); if (line != "") print line; exit }
    on { print }
  ' "$root/src/auth/service.cpp"
}
select_sql=$(statement kSelectSession)
touch_sql=$(statement kTouchSession)
if [ -z "$select_sql" ] || [ -z "$touch_sql" ]; then
  echo "authme.sh: kSelectSession or kTouchSession not found in src/auth/service.cpp" >&2
  exit 1
fi
{
  printf '%s\n\\gset\n' "${select_sql//\$1/:sid}"
  touch_sql=${touch_sql//\$1/:sid}
  printf '%s;\n' "${touch_sql//\$2/:now}"
} >"$work/authme.sql"
# The api sends the refresh time as RFC 3339 text; one fixed value writes the
# same new row version each time.
now=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)

# The api's connections run in UTC with ISO dates; so do pgbench's.
export PGOPTIONS="-c TimeZone=UTC -c DateStyle=ISO,YMD -c IntervalStyle=postgres"
pgbench_run() {
  local seconds=$1; shift
  timeout $((seconds + 60)) pgbench -n -M extended -c "$pgb_clients" -j "$pgb_threads" -T "$seconds" \
    -D sid="$digest" -D now="$now" -f "$work/authme.sql" "$@" "$db_url"
}
wrk_run() {
  local seconds=$1
  KS_SESSION=$token timeout $((seconds + 60)) wrk -t"$wrk_threads" -c"$wrk_conns" -d"${seconds}s" --latency \
    -s "$here/authme.lua" "$base/api/v1/auth/me"
}
settle() { psql_at "$db_url" -c "VACUUM sessions" -c "CHECKPOINT" >/dev/null 2>&1 || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The p-th percentile (1-100) of the numbers on standard input.
percentile() {
  sort -n | awk -v p="$1" '{v[NR] = $1} END { i = int(NR * p / 100); if (i < NR * p / 100) i++; if (i < 1) i = 1; print v[i] }'
}
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

# One round: pgbench, then the api, each after a warm-up and a vacuum of the
# one session row both keep rewriting. Prints the round's figures and appends
# its ratio to $work/ratios.
round() {
  local r=$1 out="$work/round$1"
  mkdir -p "$out"
  pgbench_run "$warmup" >"$out/pgbench-warmup.out" 2>&1 || { cat "$out/pgbench-warmup.out" >&2; return 1; }
  settle
  pgbench_run "$duration" -l --log-prefix="$out/pgbench" >"$out/pgbench.out" 2>&1 \
    || { cat "$out/pgbench.out" >&2; return 1; }
  local pgb_tps pgb_failed pgb_p50 pgb_p99
  pgb_tps=$(awk '/^tps = / {print $3; exit}' "$out/pgbench.out")
  pgb_failed=$(awk -F': ' '/number of failed transactions/ {split($2, a, " "); print a[1]; exit}' "$out/pgbench.out")
  # Per-transaction latencies in microseconds: the third field of each log line.
  cat "$out"/pgbench.[0-9]* | awk '{print $3}' >"$out/latencies"
  pgb_p50=$(percentile 50 <"$out/latencies")
  pgb_p99=$(percentile 99 <"$out/latencies")

  wrk_run "$warmup" >"$out/wrk-warmup.out" 2>&1 || { cat "$out/wrk-warmup.out" >&2; return 1; }
  settle
  local cpu_before cpu_after summary
  cpu_before=$(cpu_ticks "$api_pid")
  wrk_run "$duration" >"$out/wrk.out" 2>&1 || { cat "$out/wrk.out" >&2; return 1; }
  cpu_after=$(cpu_ticks "$api_pid")
  summary=$(grep '^authme-wrk ' "$out/wrk.out") || { cat "$out/wrk.out" >&2; return 1; }
  field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$summary"; }
  local api_rps api_p50 api_p99 api_requests api_non2xx api_sockerr api_cpu
  api_rps=$(field rps)
  api_p50=$(field p50_us)
  api_p99=$(field p99_us)
  api_requests=$(field requests)
  api_non2xx=$(field non2xx)
  api_sockerr=$(field socket_errors)
  api_cpu=$(awk -v t=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" -v n="$api_requests" \
    'BEGIN { if (n > 0) printf "%.0f", t / hz * 1e6 / n; else print "n/a" }')

  echo
  echo "round $r (load $(cut -d' ' -f1 /proc/loadavg) at its end)"
  printf '  pgbench (session-check SQL): %9.1f transactions/s  p50 %s  p99 %s  failed %s\n' \
    "$pgb_tps" "$(ms "$pgb_p50")" "$(ms "$pgb_p99")" "${pgb_failed:-0}"
  printf '  api GET /api/v1/auth/me:     %9.1f requests/s      p50 %s  p99 %s  non-2xx %s  socket errors %s\n' \
    "$api_rps" "$(ms "$api_p50")" "$(ms "$api_p99")" "$api_non2xx" "$api_sockerr"
  echo "  api process CPU per request: $api_cpu us"
  awk -v a="$api_rps" -v p="$pgb_tps" 'BEGIN { printf "  api_rps / pgbench_tps:       %.3f\n", a / p }' | tee -a "$work/ratios.txt"
  if [ "$api_non2xx" != 0 ] || [ "${pgb_failed:-0}" != 0 ]; then
    echo "authme.sh: refused answers or failed transactions: the figures do not measure a valid session" >&2
    return 1
  fi
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "pgbench: $pgb_clients clients, $pgb_threads threads; wrk: $wrk_conns connections, $wrk_threads threads;" \
  "${duration}s each after ${warmup}s warm-up; $rounds round(s)"
for r in $(seq "$rounds"); do round "$r"; done
if [ "$rounds" -gt 1 ]; then
  echo
  awk '{print $NF}' "$work/ratios.txt" | percentile 50 | awk '{ printf "median api_rps / pgbench_tps: %s\n", $1 }'
fi
