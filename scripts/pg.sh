#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for the demo and the tests: initdb into a
# directory of our own, trust authentication on loopback, its own port. No
# system cluster is touched.
#   scripts/pg.sh start DATADIR PORT   (prints nothing; the cluster answers on 127.0.0.1:PORT)
#   scripts/pg.sh stop DATADIR
set -euo pipefail
cmd=${1:?start|stop}
data=${2:?data directory}
bin=/usr/lib/postgresql/15/bin

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    port=${3:?port}
    if [ ! -s "$data/PG_VERSION" ]; then
      mkdir -p "$data"
      [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
      chmod 700 "$data"
      as_pg "$bin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >"$data.initdb.log" 2>&1 \
        || { cat "$data.initdb.log" >&2; exit 1; }
    fi
    if as_pg "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then exit 0; fi
    as_pg "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c max_connections=400 -c fsync=${KS_PG_FSYNC:-on} -c shared_buffers=128MB" \
      start >/dev/null || { tail -20 "$data/server.log" >&2; exit 1; }
    ;;
  stop)
    if [ -s "$data/PG_VERSION" ]; then
      as_pg "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  *) echo "usage: $0 start|stop DATADIR [PORT]" >&2; exit 2 ;;
esac
