#!/usr/bin/env bash
# scripts/run from a fresh clone in a private (0700) directory, as root: the server becomes ready,
# a second start finds the same database, and SIGINT stops everything the script started. Then
# the PostgreSQL placement as an ordinary user. The clone reuses the already built binaries.
set -euo pipefail
src=${KESTRO_SOURCE_DIR:?}
build=${KESTRO_BUILD_DIR:?}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: not a git checkout"; exit 77; }
source "$src/scripts/lib/services.sh"

tmp=$(mktemp -d /tmp/kestro-run-test.XXXXXX)
udir=
run_pid=
pg_dir=
cleanup() {
  local status=$?
  set +e
  [ -n "$run_pid" ] && kill -TERM -- "-$run_pid" 2>/dev/null && sleep 2
  [ -n "$pg_dir" ] && stop_postgres "$pg_dir"
  stop_redis "$tmp/p/.run/redis"
  if [ -n "$udir" ]; then
    runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$udir/run/pg" -m immediate stop >/dev/null 2>&1
    rm -rf "$udir"
  fi
  [ -n "$pg_dir" ] && rm -rf "$(dirname "$pg_dir")"
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/run*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

chmod 700 "$tmp"
git clone -q "$src" "$tmp/p"
# The scripts as they are in the working tree, committed or not.
cp -a "$src/scripts/." "$tmp/p/scripts/"
clone_mode=$(stat -c %a "$tmp/p")

# claimed_port: sets REPLY to a free port and holds its claim for as long as this script (or a
# process it starts) lives: the test programs running beside it claim theirs in the same
# directory (tests/support/private_redis.cpp), so none of them hands out one of these before the
# script's servers bind them, and no port is drawn twice here.
mkdir -p /tmp/kestro-test-ports
claimed_port() {
  local p fd
  for _ in $(seq 1 100); do
    p=$(free_port)
    exec {fd}<>"/tmp/kestro-test-ports/$p"
    if flock -n "$fd"; then
      REPLY=$p
      return 0
    fi
    exec {fd}>&-
  done
  fail "no port could be claimed"
}

claimed_port; http_port=$REPLY
export KESTRO_BIND_ADDR=127.0.0.1:$http_port
claimed_port; export KESTRO_RUN_PG_PORT=$REPLY
claimed_port; export KESTRO_RUN_REDIS_PORT=$REPLY
claimed_port; export KESTRO_RUN_QDRANT_PORT=$REPLY
claimed_port; export KESTRO_RUN_MOCK_PROVIDER_PORT=$REPLY
export BUILD_DIR=$build
unset KESTRO_DATABASE_URL KESTRO_REDIS_URL KESTRO_QDRANT_URL KESTRO_RUN_DIR

# Job control: the script gets its own process group, and SIGINT reaches it as from a terminal.
set -m
start_run() {
  "$tmp/p/scripts/run" >"$tmp/$1" 2>&1 &
  run_pid=$!
  local code
  for _ in $(seq 1 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/ready" || true)
    [ "$code" = 200 ] && return 0
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run exited before /ready answered 200"
    sleep 0.5
  done
  fail "/ready did not answer 200 (last: $code)"
}
# alive PID: the process runs (a zombie left for an init that does not reap counts as stopped).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
stop_run() {
  local pg_pid redis_pid children
  pg_pid=$(head -n 1 "$pg_dir/postmaster.pid")
  redis_pid=$(cat "$tmp/p/.run/redis/redis.pid")
  children=$(ps -o pid= --ppid "$run_pid")
  [ "$(wc -w <<<"$children")" -ge 2 ] || fail "expected the server and the stand-in under scripts/run"
  kill -INT -- "-$run_pid"
  for _ in $(seq 1 300); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  local status=0
  wait "$run_pid" || status=$?
  [ "$status" -eq 0 ] || fail "scripts/run exited with $status after SIGINT"
  kill -0 -- "-$run_pid" 2>/dev/null && fail "a process of scripts/run survived SIGINT"
  for c in $children; do
    alive "$c" && fail "process $c of scripts/run survived SIGINT"
  done
  alive "$pg_pid" && fail "PostgreSQL survived SIGINT"
  alive "$redis_pid" && fail "Redis survived SIGINT"
  for p in "$http_port" "$KESTRO_RUN_QDRANT_PORT"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && fail "port $p still listens after SIGINT"
  done
  run_pid=
}
owners() {
  psql -h 127.0.0.1 -p "$KESTRO_RUN_PG_PORT" -U postgres -d kestro -tAc \
    "SELECT count(*) FROM kestro.users"
}

start_run run1.log
[ -f "$tmp/p/.run/pg-location" ] || fail "no pointer to the PostgreSQL data in the run directory"
pg_dir=$(cat "$tmp/p/.run/pg-location")
case $pg_dir in "$tmp"/*) fail "PostgreSQL data inside the private directory: $pg_dir" ;; esac
[ "$(stat -c '%U %a' "$(dirname "$pg_dir")")" = "postgres 700" ] ||
  fail "PostgreSQL's directory is not postgres-owned 0700"
[ "$(stat -c %a "$tmp")" = 700 ] && [ "$(stat -c %a "$tmp/p")" = "$clone_mode" ] ||
  fail "a permission of the checkout's directories was widened"
password_sum=$(cksum <"$tmp/p/.run/owner-password")
[ "$(owners)" = 1 ] || fail "expected one user after the first start"
# scripts/run prints the password once it sees the server listen, which can be after /ready
# first answers.
for _ in $(seq 1 600); do
  grep -q '^Password: ' "$tmp/run1.log" && break
  sleep 0.1
done
grep -q '^Password: ' "$tmp/run1.log" || fail "the first start did not show the owner's password"
stop_run

start_run run2.log
[ "$(cat "$tmp/p/.run/pg-location")" = "$pg_dir" ] || fail "the second start moved the database"
[ "$(owners)" = 1 ] || fail "the second start did not find the first start's owner"
[ "$(cksum <"$tmp/p/.run/owner-password")" = "$password_sum" ] || fail "the password file changed"
stop_run
grep -q '^Password: ' "$tmp/run2.log" && fail "the second start showed a password again"
set +m

# An ordinary user: PostgreSQL runs as that user, its data under the run directory.
if id nobody >/dev/null 2>&1 && runuser -u nobody -- true 2>/dev/null; then
  udir=$(mktemp -d /tmp/kestro-run-user.XXXXXX)
  mkdir -p "$udir/lib" "$udir/run"
  cp "$src/scripts/lib/services.sh" "$udir/lib/"
  chown -R nobody "$udir"
  claimed_port
  runuser -u nobody -- bash -euc '
    source "$1/lib/services.sh"
    dir=$(run_pg_dir "$1/run" p)
    [ "$dir" = "$1/run/pg" ] || { echo "ordinary user: data placed at $dir"; exit 1; }
    start_postgres "$dir" "$2"
    [ "$(stat -c %U "$dir")" = nobody ] || { echo "ordinary user: data not owned by the user"; exit 1; }
    [ ! -e "$1/run/pg-location" ] || { echo "ordinary user: unexpected pointer"; exit 1; }
    psql -h 127.0.0.1 -p "$2" -U postgres -tAc "SELECT 1" | grep -q 1
    stop_postgres "$dir"
  ' _ "$udir" "$REPLY" >"$tmp/run-user.log" 2>&1 || fail "ordinary user: see run-user.log"
fi
echo ok
