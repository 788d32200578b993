# Shared by the project's scripts: where things live and how to build.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A directory the postgres system user can write (initdb refuses root).
pg_data_dir() {
  local want=$1 fallback=$2
  mkdir -p "$(dirname "$want")"
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$want" && chown postgres:postgres "$want" 2>/dev/null || true
    if runuser -u postgres -- test -w "$want" 2>/dev/null; then echo "$want"; return; fi
    echo "$fallback"
  else
    echo "$want"
  fi
}

# build_project DIR [CMAKE_OPTION...]: configures DIR with the options given
# (they stay in its cache) and builds everything in it.
build_project() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${KS_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# The first port from $1 on which nothing listens on 127.0.0.1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
  done
  echo "$port"
}
