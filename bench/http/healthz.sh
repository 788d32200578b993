#!/usr/bin/env bash
# GET /healthz through the HTTP layer against a bare keep-alive socket server
# answering the same bytes, both measured with wrk on loopback. Prints the
# requests per second of each and the layer's share of the baseline.
#   bench/http/healthz.sh BUILD_DIR [DURATION_SECONDS] [CONNECTIONS]
set -euo pipefail
build=${1:?build directory}
duration=${2:-10}
conns=${3:-32}
bin="$build/bench/http/bench_http_healthz"
[ -x "$bin" ] || { echo "build the target bench_http_healthz first" >&2; exit 1; }

run() {
  local mode=$1 port=$2
  "$bin" "$mode" "$port" & local pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break
    sleep 0.1
  done
  local rps
  rps=$(wrk -t2 -c"$conns" -d"${duration}s" "http://127.0.0.1:$port/healthz" | awk '/Requests\/sec/ {print $2}')
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$rps"
}

base=$(run baseline 18901)
layer=$(run layer 18902)
echo "baseline requests/s: $base"
echo "layer requests/s:    $layer"
awk -v l="$layer" -v b="$base" 'BEGIN { printf "layer/baseline:      %.2f\n", l / b }'
