#!/usr/bin/env bash
# Console login through the real server of scripts/run, in a scratch directory: p50 and p99 at
# concurrency 1 and 16 for a success, an unknown e-mail, a wrong password and a disabled user,
# then /health while 32 logins run. The server believes one proxy hop, so every request comes
# from its own forwarded address, and each e-mail signs in once per run: no window refuses.
# Usage: bench/login_bench.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
work=$(mktemp -d /tmp/kestro-login-bench.XXXXXX)
port=${KESTRO_BENCH_PORT:-18480}
pg_port=${KESTRO_BENCH_PG_PORT:-18432}
redis_port=${KESTRO_BENCH_REDIS_PORT:-18479}
users=3000

run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

KESTRO_RUN_DIR=$work/run KESTRO_BIND_ADDR=127.0.0.1:$port KESTRO_TRUSTED_PROXY_HOPS=1 \
  KESTRO_RUN_PG_PORT=$pg_port KESTRO_RUN_REDIS_PORT=$redis_port \
  KESTRO_RUN_QDRANT_PORT=$((port + 1)) KESTRO_RUN_MOCK_PROVIDER_PORT=$((port + 2)) \
  scripts/run >"$work/run.log" 2>&1 &
run_pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do
  kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.log" >&2; exit 1; }
  sleep 0.5
done
password=$(cat "$work/run/owner-password")

# A hash of the same password at the lowest Argon2id costs (m=8 KiB, t=1, p=1): logins of users
# holding it show the work a login does besides its verify.
cat >"$work/cheap_hash.c" <<'C'
#include <argon2.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  const char salt[] = "bench-salt-0123";
  char out[256];
  if (argc != 2 || argon2id_hash_encoded(1, 8, 1, argv[1], strlen(argv[1]), salt,
                                         sizeof salt - 1, 32, out, sizeof out) != ARGON2_OK)
    return 1;
  puts(out);
  return 0;
}
C
cc -O2 -o "$work/cheap_hash" "$work/cheap_hash.c" -largon2
cheap_hash=$("$work/cheap_hash" "$password")

# Users of the owner's organization sharing the owner's password hash: ok-N and wrong-N active,
# off-N disabled. Ids are well formed (prefix and 26 characters of the id alphabet).
psql -q -h 127.0.0.1 -p "$pg_port" -U postgres kestro <<SQL
WITH owner AS (SELECT id, organization_id, password_hash FROM kestro.users LIMIT 1),
     kinds(kind, status) AS (VALUES ('ok', 'active'), ('wrong', 'active'), ('off', 'disabled'))
INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash, status)
SELECT 'usr_' || translate(substr(md5(kind || g), 1, 25), '0189', 'wxyz') || 'a',
       owner.organization_id, kind || '-' || g || '@bench.local', kind || g,
       owner.password_hash, kinds.status
FROM owner, kinds, generate_series(0, $users - 1) AS g;
INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash, status)
SELECT 'usr_' || translate(substr(md5('cheap' || g), 1, 25), '0189', 'wxyz') || 'b',
       owner.organization_id, 'cheap-' || g || '@bench.local', 'cheap' || g, '$cheap_hash',
       'active'
FROM (SELECT organization_id FROM kestro.users LIMIT 1) AS owner,
     generate_series(0, $users - 1) AS g;
INSERT INTO kestro.organization_members (organization_id, user_id, role)
SELECT organization_id, id, 'developer' FROM kestro.users WHERE email LIKE '%@bench.local';
SQL

cat >"$work/login.lua" <<'LUA'
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  kind, users, nthreads, password = args[1], tonumber(args[2]), tonumber(args[3]), args[4]
  counter, unexpected = 0, 0
  math.randomseed(os.time() + id * 7919)
end
function request()
  local n = id + counter * nthreads
  counter = counter + 1
  local prefix = (kind == "cheapwrong") and "cheap" or kind
  local email, secret = prefix .. "-" .. (n % users) .. "@bench.local", password
  if kind == "unknown" then email = "nobody-" .. n .. "-" .. math.random(1e9) .. "@bench.local" end
  if kind == "wrong" or kind == "cheapwrong" then secret = "not the password" end
  if kind == "unknown" or kind == "off" then secret = "not the password either" end
  local address = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                                math.random(1, 254))
  return wrk.format("POST", "/v1/auth/login",
                    {["content-type"] = "application/json", ["x-forwarded-for"] = address},
                    '{"email":"' .. email .. '","password":"' .. secret .. '"}')
end
function response(status)
  local expected = (kind == "ok" or kind == "cheap") and 200 or 401
  if status ~= expected then unexpected = unexpected + 1 end
end
function done()
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("unexpected") end
  if total > 0 then print("UNEXPECTED STATUS: " .. total) end
end
LUA

flush() { redis-cli -p "$redis_port" FLUSHALL >/dev/null; }
summary() { grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx|UNEXPECTED|Socket errors" || true; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 1 16; do
  t=$((c < 2 ? 1 : 2))
  for kind in ok unknown wrong off; do
    flush
    echo "== login $kind, concurrency $c"
    # The "ok" kind expects 200; the others expect 401 (wrk counts those as non-2xx).
    wrk -t "$t" -c "$c" -d "$((duration * c / (c < 2 ? 1 : 4)))s" --timeout 30s --latency \
      -s "$work/login.lua" "http://127.0.0.1:$port" -- "$kind" "$users" "$t" "$password" | summary
    # Logins of connections wrk closed still finish their verify; let the pool drain.
    sleep $((c < 2 ? 0 : 8))
  done
done

# Each e-mail signs in once per run here too: cheap-N succeeds, cheapwrong-N fails on cheap-N.
for kind in cheap cheapwrong; do
  flush
  echo "== login $kind (lowest-cost stored hash), concurrency 1"
  wrk -t 1 -c 1 -d "${duration}s" --timeout 30s --latency -s "$work/login.lua" \
    "http://127.0.0.1:$port" -- "$kind" "$users" 1 "$password" | summary
done

flush
echo "== /health while 32 logins run"
wrk -t 2 -c 32 -d "$((duration + 4))s" --timeout 10s -s "$work/login.lua" \
  "http://127.0.0.1:$port" -- ok "$users" 2 "$password" >"$work/background.txt" &
background=$!
sleep 2
wrk -t 1 -c 1 -d "${duration}s" --latency "http://127.0.0.1:$port/health" | summary
wait "$background"
echo "(logins meanwhile)"
summary <"$work/background.txt"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
