# Local PostgreSQL and Redis for scripts/test and scripts/run. Sourced, not run.
# PostgreSQL refuses to run as root, so as root its programs run as the postgres system user.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    # From /, as postgres may not enter the caller's directory; the paths given are absolute.
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on. It is drawn below the
# kernel's range for outgoing connections (and port 0 binds): a port of that range can be the
# local end of some connection, which a connect test does not see and a listener cannot bind.
free_port() {
  local p low=32768 high=60999
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  for _ in $(seq 1 200); do
    if [ "$low" -gt 12000 ]; then
      p=$((10000 + RANDOM % (low - 10000)))
    elif [ "$high" -lt 64000 ]; then
      p=$((high + 1 + RANDOM % (65535 - high)))
    else
      p=$((20000 + RANDOM % 40000))
    fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# start_postgres DIR PORT: initialises DIR on first use, then starts the server on 127.0.0.1:PORT.
start_postgres() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  chmod 700 "$dir"
  if [ ! -f "$dir/PG_VERSION" ]; then
    as_pg "$PG_BIN/initdb" -D "$dir" -A trust -U postgres -E UTF8 --no-locale >"$dir.initdb.log" 2>&1 ||
      { cat "$dir.initdb.log" >&2; return 1; }
  fi
  as_pg "$PG_BIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c max_connections=300 ${PG_EXTRA_OPTS:-}" \
    start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
}

# run_pg_dir RUN_DIR NAME: prints where the PostgreSQL data of a scripts/run directory lives.
# Under RUN_DIR/pg when the server can enter RUN_DIR (always, for an ordinary user). As root the
# server runs as postgres, which cannot enter a private checkout: the data then goes to a new
# directory under KESTRO_RUN_PG_ROOT (default /var/lib/kestro-run) named after NAME, owned by
# postgres, mode 0700, and RUN_DIR/pg-location keeps its path for later runs. No permission of
# the user's own directories is widened.
run_pg_dir() {
  local run=$1 name=$2 root=${KESTRO_RUN_PG_ROOT:-/var/lib/kestro-run} home
  if [ -f "$run/pg-location" ]; then
    cat "$run/pg-location"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || runuser -u postgres -- test -x "$run" 2>/dev/null; then
    echo "$run/pg"
    return 0
  fi
  if [ -f "$run/pg/PG_VERSION" ]; then
    echo "$run/pg holds a database the postgres user can no longer reach" >&2
    return 1
  fi
  mkdir -p "$root" || return 1
  home=$(mktemp -d "$root/$name.XXXXXX") || return 1
  chown postgres:postgres "$home" && chmod 700 "$home" || return 1
  echo "$home/pg" >"$run/pg-location" || return 1
  echo "$home/pg"
}

stop_postgres() {
  local dir=$1
  [ -f "$dir/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1
  return 0
}

# start_redis DIR PORT [redis-server options...]
start_redis() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" "$@" >/dev/null
  for _ in $(seq 1 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$dir/redis.log" >&2
  return 1
}

stop_redis() {
  local dir=$1
  local pid
  pid=$(cat "$dir/redis.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 0
}

# build: configures (once) and builds the project in BUILD_DIR.
build() {
  local build_dir=${BUILD_DIR:-build}
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${CMAKE_EXTRA_ARGS:-} >/dev/null
  fi
  # -l: no new compile job while the machine is already this loaded (shared build hosts).
  cmake --build "$build_dir" ${BUILD_TARGET:+--target "$BUILD_TARGET"} -- -l "$(nproc)"
}
