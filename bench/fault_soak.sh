#!/usr/bin/env bash
# Fault soak, from a clean checkout: governed chat completions, plain and streamed, at 64
# connections for 10 minutes (several keys; one organization with a roomy cap and two whose caps
# run out during the run), while on a schedule PostgreSQL and Redis are restarted, the mock
# provider stalls, answers 429 and 500 and cuts its answers off, and some clients abandon their
# requests mid-answer. Then it checks and prints:
#   - the server never stopped, and answered /ready 200 within 5 s of the end of each fault;
#   - every request answered 200 has exactly one request log row (the plain answers carry their
#     request id), no request has two, and every charge has its request log row and usage record;
#   - each cap's usage equals the sum of its organization's usage records, and no cap was passed;
#   - no idempotency key is left claimed once the requests have ended;
#   - every answer the mock provider gave in full has its usage record and its charge (the
#     accounting event), per organization, whatever the client was answered. The mock counts its
#     200 answers by request target, and each organization's provider URL ends in its id. "In
#     full": every byte written while the gateway still held the connection (no end of file from
#     it before the last write); cut answers, 429s and 500s are faults, not answers. The gateway
#     reads a plain answer whole before booking it, and books a stream it opened however it ends
#     but for a provider failure before the usage, with an estimate when its client left first.
#     So a stream whose client left is booked whether or not the mock got to write its end: the
#     mock counts those it did not finish apart ("dropped": the head written, then a write failed
#     or the gateway had closed), and the bookings must equal full answers plus dropped streams;
#   - the 500s the clients saw, by error code and cause: the server log's ERROR event naming the
#     answer's request id, else the ERROR event without one nearest in time (the client's clock
#     reads whole milliseconds, so the event may seem to come just after the answer);
#   - resident memory and the descriptors that are not pooled connections came back within 10%
#     of their start, and each pool (PostgreSQL, Redis, provider) stayed within its bound;
#   - the answers by status and the faults injected.
# Exits non-zero when a check fails.
#
# Usage: bench/fault_soak.sh [seconds, default 600] [seconds between faults, default 30]
# Environment: FAULT_SOAK_CONNECTIONS (default 64: half plain, half streamed).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-600}
gap=${2:-30}
connections=${FAULT_SOAK_CONNECTIONS:-64}
build=${BUILD_DIR:-build}

scripts/setup
source scripts/lib/services.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_BASEDIR=$PWD
for target in kestro-server kestro-mock-provider kestro-vector-standin gateway_bench_seed \
  stream_client; do
  BUILD_TARGET=$target build >/dev/null
done

tmp=$(mktemp -d /tmp/kestro-fault-soak.XXXXXX)
chmod 755 "$tmp"
mock_pid= server_pid= standin_pid= load_pids=
cleanup() {
  local status=$?
  for pid in $load_pids; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  for pid in $mock_pid $standin_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_redis "$tmp/redis" || true
  stop_postgres "$tmp/pg" || true
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT

pg_port=$(free_port)
start_postgres "$tmp/pg" "$pg_port"
"$PG_BIN/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres kestro
redis_port=$(free_port)
redis_opts=(--save '' --appendonly no)
start_redis "$tmp/redis" "$redis_port" "${redis_opts[@]}"
qdrant_port=$(free_port)
"$build/tests/support/vector_standin/kestro-vector-standin" "127.0.0.1:$qdrant_port" \
  >"$tmp/standin.log" 2>&1 &
standin_pid=$!

echo ok >"$tmp/fault"
"$build/tests/support/mock_provider/kestro-mock-provider" --listen 127.0.0.1:0 --threads 2 \
  --chunks 20 --delay-ms 5 --fault-file "$tmp/fault" --counts-file "$tmp/mock.counts" \
  >"$tmp/mock.url" &
mock_pid=$!
for _ in $(seq 50); do [ -s "$tmp/mock.url" ] && break; sleep 0.1; done
mock_url=$(cat "$tmp/mock.url")

server_port=$(free_port)
gateway=http://127.0.0.1:$server_port
export KESTRO_DATABASE_URL="postgresql://postgres@127.0.0.1:$pg_port/kestro"
export KESTRO_REDIS_URL="redis://127.0.0.1:$redis_port"
export KESTRO_QDRANT_URL=http://127.0.0.1:$qdrant_port
export KESTRO_BIND_ADDR=127.0.0.1:$server_port
export KESTRO_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
export KESTRO_OWNER_EMAIL=owner@soak.local KESTRO_OWNER_PASSWORD_FILE=$tmp/owner-password
"$build/src/kestro-server" >"$tmp/server.log" 2>&1 &
server_pid=$!
ready_status() { curl -s -o /dev/null -m 2 -w '%{http_code}' "$gateway/ready" || true; }
for _ in $(seq 150); do
  [ "$(ready_status)" = 200 ] && break
  kill -0 "$server_pid" 2>/dev/null || { tail -20 "$tmp/server.log" >&2; exit 1; }
  sleep 0.2
done

# One organization far from its cap, two whose caps run out during the run (a completion costs
# about 0.00005 USD), four keys each, used in turn.
{
  "$build/bench/gateway_bench_seed" "$mock_url" 4
  "$build/bench/gateway_bench_seed" "$mock_url" 4 2
  "$build/bench/gateway_bench_seed" "$mock_url" 4 3
} >"$tmp/tokens"
frame='{"model":"gpt-mock","messages":[{"role":"user","content":"Hola, resume esto en una frase."}],"stream":'
printf '%sfalse}' "$frame" >"$tmp/plain.json"
printf '%strue}' "$frame" >"$tmp/stream.json"
while read -r t; do  # each key's first verify before the clock starts
  curl -fsS -o /dev/null -H "authorization: Bearer $t" -H "content-type: application/json" \
    -H "idempotency-key: warm-$t" --data @"$tmp/plain.json" "$gateway/v1/chat/completions"
done <"$tmp/tokens"

rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
fds() { ls "/proc/$server_pid/fd" | wc -l; }
# The server's established connections to a loopback port. Most descriptors are pooled
# connections, whose number follows the last burst's concurrency rather than a leak: the check
# bounds each pool and compares only what is left.
mock_port=${mock_url#http://127.0.0.1:}
mock_port=${mock_port%%/*}
conns_to() {
  ss -Htnp state established "( dport = :$1 )" 2>/dev/null | grep -c "pid=$server_pid," || true
}
# "descriptors pg redis provider": a reading of all of them at once.
fd_reading() { echo "$(fds) $(conns_to "$pg_port") $(conns_to "$redis_port") $(conns_to "$mock_port")"; }
# The start and end figures are taken alike: after a 5-second burst at full concurrency with the
# keys of the organization whose cap never runs out, so pooled connections and buffers are those
# of a warm server both times.
head -4 "$tmp/tokens" >"$tmp/roomy.tokens"
burst() {
  "$build/bench/stream_client" --url "$gateway/v1/chat/completions" --body-file "$tmp/plain.json" \
    --tokens-file "$tmp/roomy.tokens" --idempotency-prefix "burst$RANDOM$RANDOM" \
    --connections "$connections" --threads 2 --seconds 5 >/dev/null 2>&1 || true
  sleep 2
}
burst
start_rss=$(rss_kb)
read -r start_fds start_pg start_redis start_provider <<<"$(fd_reading)"
echo "start: rss ${start_rss} kB, ${start_fds} descriptors (PostgreSQL ${start_pg}, Redis" \
  "${start_redis}, provider ${start_provider}), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# load KIND BODY ABANDON_PERCENT: half the connections, until the soak ends.
load() {
  "$build/bench/stream_client" --url "$gateway/v1/chat/completions" --body-file "$tmp/$2" \
    --tokens-file "$tmp/tokens" --idempotency-prefix "$1$RANDOM$RANDOM" \
    --connections $((connections / 2)) --threads 2 --seconds "$duration" --deadline-ms 120000 \
    --abandon-percent "$3" --ok-ids-file "$tmp/$1.ids" --errors-file "$tmp/$1.errors" \
    >"$tmp/$1.out" 2>&1 || true
}
load plain plain.json 5 &
load_pids="$load_pids $!"
load stream stream.json 10 &
load_pids="$load_pids $!"

# The faults, in turn, one every $gap seconds; each lasts about 10 s.
faults=(postgres redis stall status429 status500 cut)
declare -A injected=()
worst_ready=0
soak_end=$((SECONDS + duration))
next=0
while [ $((SECONDS + gap)) -lt "$soak_end" ]; do
  sleep "$gap"
  kind=${faults[$((next % ${#faults[@]}))]}
  next=$((next + 1))
  case $kind in
    postgres)
      stop_postgres "$tmp/pg"
      sleep 5
      start_postgres "$tmp/pg" "$pg_port" ;;
    redis)
      redis-cli -p "$redis_port" shutdown nosave >/dev/null 2>&1 || true
      sleep 5
      start_redis "$tmp/redis" "$redis_port" "${redis_opts[@]}" ;;
    stall) echo "stall 8000" >"$tmp/fault"; sleep 10; echo ok >"$tmp/fault" ;;
    status429) echo "status 429" >"$tmp/fault"; sleep 10; echo ok >"$tmp/fault" ;;
    status500) echo "status 500" >"$tmp/fault"; sleep 10; echo ok >"$tmp/fault" ;;
    cut) echo "cut" >"$tmp/fault"; sleep 10; echo ok >"$tmp/fault" ;;
  esac
  injected[$kind]=$((${injected[$kind]:-0} + 1))
  # /ready must be back within 5 s of the fault's end.
  fault_end=$SECONDS
  ready_at=
  for _ in $(seq 100); do
    [ "$(ready_status)" = 200 ] && { ready_at=$SECONDS; break; }
    sleep 0.1
  done
  took=$(( ${ready_at:-999} - fault_end ))
  [ "$took" -gt "$worst_ready" ] && worst_ready=$took
  echo "fault $next: $kind; /ready 200 after ${took} s; rss $(rss_kb) kB, $(fds) descriptors"
done
for pid in $load_pids; do wait "$pid" || true; done
load_pids=
# A request whose client left runs on in the server until its provider answer (8 s at most, the
# stall) and its booking end.
sleep 10
kill -USR1 "$mock_pid"
for _ in $(seq 50); do [ -s "$tmp/mock.counts" ] && break; sleep 0.1; done

failed=0
check() {  # check NAME CONDITION_EXIT_CODE DETAIL
  if [ "$2" -eq 0 ]; then echo "PASS  $1: $3"; else echo "FAIL  $1: $3"; failed=1; fi
}
echo "== answers"
for kind in plain stream; do echo "$kind: $(tr '\n' ' ' <"$tmp/$kind.out")"; done
printf 'faults injected:'
for kind in "${faults[@]}"; do printf ' %s=%s' "$kind" "${injected[$kind]:-0}"; done
echo

echo "== checks"
alive=1
kill -0 "$server_pid" 2>/dev/null || alive=0
check "server never stopped" $((1 - alive)) "pid $server_pid"
check "/ready 200 within 5 s of each fault" $((worst_ready > 5 ? 1 : 0)) "worst ${worst_ready} s"

cat "$tmp/plain.ids" "$tmp/stream.ids" 2>/dev/null | sort -u >"$tmp/ok.ids"
psql_() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d kestro -qAt -F ' ' "$@"; }
read -r answered unlogged <<<"$(psql_ <<SQL
CREATE TEMP TABLE answered (request_id TEXT);
\\copy answered FROM '$tmp/ok.ids'
SELECT count(*), count(*) FILTER (WHERE (SELECT count(*) FROM kestro.request_logs l
                                          WHERE l.request_id = a.request_id) <> 1)
  FROM answered a;
SQL
)"
check "answered 200 has exactly one request log" $((unlogged > 0 ? 1 : 0)) \
  "$answered answers with a request id, $unlogged without exactly one log row"
doubled=$(psql_ -c "SELECT count(*) FROM (SELECT request_id FROM kestro.request_logs
                      GROUP BY request_id HAVING count(*) > 1) d")
check "no request logged twice" $((doubled > 0 ? 1 : 0)) "$doubled request ids with two rows"
read -r charges bare <<<"$(psql_ -c "SELECT count(*), count(*) FILTER (WHERE NOT EXISTS (
    SELECT 1 FROM kestro.usage_records u WHERE u.request_id = e.request_id))
  FROM kestro.budget_accounting_events e")"
check "every charge has its log row and usage record" $((bare > 0 ? 1 : 0)) \
  "$charges charges, $bare without a usage record (the log row is a foreign key)"
read -r caps differ passed <<<"$(psql_ -c "SELECT count(*), count(*) FILTER (WHERE used <> recorded),
       count(*) FILTER (WHERE used > usd_limit)
  FROM (SELECT c.usd_limit,
               (SELECT coalesce(sum(used_usd), 0) FROM kestro.instance_financial_cap_usage cu
                 WHERE cu.financial_cap_id = c.id) AS used,
               (SELECT coalesce(sum(cost_usd), 0) FROM kestro.usage_records u
                 WHERE u.organization_id = c.organization_id) AS recorded
          FROM kestro.instance_financial_caps c WHERE c.is_active) per_cap")"
check "cap usage equals the usage records" $((differ > 0 ? 1 : 0)) "$caps caps, $differ differ"
check "no cap passed" $((passed > 0 ? 1 : 0)) "$passed over their limit"
psql_ -c "SELECT '  cap ' || round(usd_limit, 2) || ' USD: used ' ||
                 (SELECT coalesce(sum(used_usd), 0) FROM kestro.instance_financial_cap_usage cu
                   WHERE cu.financial_cap_id = c.id)
            FROM kestro.instance_financial_caps c WHERE c.is_active ORDER BY usd_limit"

claimed=$(redis-cli -p "$redis_port" --raw eval "
  local n = 0
  for _, k in ipairs(redis.call('KEYS', '*')) do
    if redis.call('TYPE', k).ok == 'hash' and redis.call('HGET', k, 'state') == 'in_flight' then
      n = n + 1
    end
  end
  return n" 0)
check "no idempotency key left claimed" $((claimed > 0 ? 1 : 0)) "$claimed claimed"

# The mock's answers per organization (the target's second segment) beside that organization's
# usage records, and those of them charged.
grep -v '^#' "$tmp/mock.counts" >"$tmp/given" || true
per_org() {
  psql_ <<SQL
CREATE TEMP TABLE given (target TEXT, plain_full BIGINT, plain_dropped BIGINT,
                         streamed_full BIGINT, streamed_dropped BIGINT);
\\copy given FROM '$tmp/given' WITH (DELIMITER ' ')
WITH mock AS (
  SELECT split_part(target, '/', 3) AS org, sum(plain_full) AS plain,
         sum(streamed_full) AS streamed, sum(streamed_dropped) AS dropped
    FROM given WHERE target LIKE '%/chat/completions' GROUP BY 1),
booked AS (
  SELECT u.organization_id AS org, count(*) AS records,
         count(*) FILTER (WHERE EXISTS (SELECT 1 FROM kestro.budget_accounting_events e
                                         WHERE e.request_id = u.request_id)) AS charged
    FROM kestro.usage_records u GROUP BY 1)
SELECT coalesce(m.org, b.org), coalesce(plain, 0), coalesce(streamed, 0), coalesce(dropped, 0),
       coalesce(records, 0), coalesce(charged, 0)
  FROM mock m FULL JOIN booked b ON b.org = m.org ORDER BY 1;
SQL
}
# A booking the server holds back to write later (through a database outage) has a minute to land.
for _ in $(seq 30); do
  books=$(per_org) || books=
  [ -n "$books" ] && awk '$2 + $3 + $4 != $5 || $5 != $6 { exit 1 }' <<<"$books" && break
  sleep 2
done
unbooked=0
orgs=0
while read -r org plain streamed dropped records charged; do
  [ -n "$org" ] || continue
  orgs=$((orgs + 1))
  due=$((plain + streamed + dropped))
  logged=$(grep -F '"falló el accounting financiero"' "$tmp/server.log" |
    grep -cF "\"organization_id\":\"$org\"" || true)
  echo "  $org: mock $due ($plain plain and $streamed streamed in full, $dropped streams" \
    "dropped part-way); usage records $records (difference $((due - records))), charged" \
    "$charged (difference $((due - charged))); bookings the server logged as failed: $logged"
  [ "$due" -eq "$records" ] && [ "$due" -eq "$charged" ] || unbooked=$((unbooked + 1))
done <<<"$books"
check "every answer given has its usage record and charge" \
  $((unbooked > 0 || orgs == 0 ? 1 : 0)) "$orgs organizations, $unbooked differ"

echo "== 500 answers by cause"
grep '"level":"ERROR"' "$tmp/server.log" >"$tmp/server.errors" || true
for kind in plain stream; do
  awk -v kind="$kind" '$2 == 500 { print kind " " $0 }' "$tmp/$kind.errors" 2>/dev/null || true
done >"$tmp/answers500"
by_cause=$(psql_ <<SQL
CREATE TEMP TABLE answered (kind TEXT, at_ms BIGINT, status INT, code TEXT, request_id TEXT);
\\copy answered FROM '$tmp/answers500' WITH (DELIMITER ' ')
CREATE TEMP TABLE log_lines (line TEXT);
\\copy log_lines FROM '$tmp/server.errors' WITH (FORMAT csv, QUOTE E'\\x01', DELIMITER E'\\x02')
CREATE TEMP TABLE events AS
  SELECT (e->>'timestamp')::timestamptz AS at, e->'fields'->>'request_id' AS request_id,
         e->>'target' || ': ' || (e->'fields'->>'message') ||
           coalesce(' (' || (e->'fields'->>'reason') || ')', '') AS what
    FROM (SELECT line::jsonb AS e FROM log_lines WHERE line LIKE '{%}') l;
SELECT '  ' || count(*) || ' ' || kind || ' ' || code || ': ' || cause
  FROM (SELECT a.kind, a.code,
               coalesce((SELECT 'logged with its request id: ' || what FROM events e
                          WHERE e.request_id = a.request_id LIMIT 1),
                        (SELECT 'nearest in time: ' || what FROM events e
                          WHERE e.request_id IS NULL AND e.at BETWEEN a.at - interval '5 s'
                                                                  AND a.at + interval '1 s'
                          ORDER BY abs(extract(epoch FROM e.at - a.at)) LIMIT 1),
                        'no ERROR event from 5 s before it to 1 s after') AS cause
          FROM (SELECT *, to_timestamp(at_ms / 1000.0) AS at FROM answered) a) c
 GROUP BY kind, code, cause ORDER BY kind, count(*) DESC;
SQL
) || by_cause="  (not listed: the query failed)"
echo "${by_cause:-  none}"

# Past the provider pool's 30-second idle limit, so connections left idle by the faults are let
# go at the burst's first use of the pool.
sleep 35
burst
end_rss=$(rss_kb)
read -r end_fds end_pg end_redis end_provider <<<"$(fd_reading)"
start_rest=$((start_fds - start_pg - start_redis - start_provider))
end_rest=$((end_fds - end_pg - end_redis - end_provider))
rss_ok=$(awk -v a="$start_rss" -v b="$end_rss" 'BEGIN { print (b <= a * 1.1) ? 0 : 1 }')
fds_ok=$(awk -v a="$start_rest" -v b="$end_rest" 'BEGIN { print (b <= a * 1.1 + 1) ? 0 : 1 }')
# The database pool holds 10 at most; Redis keeps its fixed set; the provider pool no more than
# the connections the clients can keep busy at once.
pools_ok=$((end_pg <= 10 && end_redis <= start_redis && end_provider <= connections ? 0 : 1))
check "resident memory back within 10%" "$rss_ok" "${start_rss} kB at start, ${end_rss} kB at the end"
check "descriptors outside the pools back within 10%" "$fds_ok" \
  "$start_rest at start, $end_rest at the end ($start_fds and $end_fds in all)"
check "pooled connections within their bounds" "$pools_ok" \
  "PostgreSQL $end_pg of 10, Redis $end_redis of $start_redis, provider $end_provider of $connections"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
