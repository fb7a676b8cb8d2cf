#!/usr/bin/env bash
# The whole governed road against calling the provider directly, from a clean checkout:
# starts a throw-away PostgreSQL and Redis, the mock provider and kestro-server, provisions an
# organization (provider, sealed credential, priced model, cap, budget, API key), then takes turns
#   (a) wrk straight to the mock provider,
#   (b) the same 208-byte chat request through the gateway, every protection on (API key,
#       idempotency with a fresh Idempotency-Key per request, policy screen, routing, cap and
#       budget, rate limit, request log, usage, accounting),
# at each concurrency, and prints requests/s, p50, p99 and the latency the gateway adds (b - a).
# The server runs pinned to 2 cores with taskset; the mock, wrk, PostgreSQL and Redis on others.
#
# Usage: bench/gateway_bench.sh [seconds per run] [rounds]
# Environment: GATEWAY_BENCH_CONCURRENCY (default "1 64"), GATEWAY_BENCH_CPUS (core lists for
# server, stores, mock and wrk; default "0,1 2,3 4,5 6,7"), GATEWAY_BENCH_PG_OPTS (extra
# PostgreSQL settings, default none: durable commits), GATEWAY_BENCH_PERF=1 (records a perf
# profile of the server during one governed run at the highest concurrency into
# $GATEWAY_BENCH_OUT/perf.data, default bench-out/), GATEWAY_BENCH_SOAK=SECONDS (a soak run at the
# highest concurrency with the server's memory each minute), GATEWAY_BENCH_CONVERSATIONS=1
# (conversation appends and exports), GATEWAY_BENCH_CHAT=0 (skips the chat runs, e.g. with
# GATEWAY_BENCH_CONVERSATIONS=1 to measure only conversations).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
rounds=${2:-3}
concurrencies=${GATEWAY_BENCH_CONCURRENCY:-1 64}
build=${BUILD_DIR:-build}
out_dir=${GATEWAY_BENCH_OUT:-bench-out}

scripts/setup
source scripts/lib/services.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_BASEDIR=$PWD
for target in kestro-server kestro-mock-provider gateway_bench_seed stream_client; do
  BUILD_TARGET=$target build >/dev/null
done

ncpu=$(nproc)
if [ -n "${GATEWAY_BENCH_CPUS:-}" ]; then
  # "SERVER SERVICES MOCK WRK" core lists, e.g. "0,1 2,3 4 5" to keep clear of busy cores.
  read -r server_cpus services_cpus mock_cpus wrk_cpus <<<"$GATEWAY_BENCH_CPUS"
elif [ "$ncpu" -ge 8 ]; then
  server_cpus=0,1 services_cpus=2,3 mock_cpus=4,5 wrk_cpus=6,7
else
  echo "gateway_bench: fewer than 8 cores; nothing is pinned" >&2
  server_cpus=0-$((ncpu - 1)) services_cpus=$server_cpus mock_cpus=$server_cpus wrk_cpus=$server_cpus
fi

tmp=$(mktemp -d /tmp/kestro-gateway-bench.XXXXXX)
chmod 755 "$tmp"
mkdir -p "$out_dir"
mock_pids= server_pid=
cleanup() {
  local status=$?
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  for pid in $mock_pids; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_redis "$tmp/redis" || true
  stop_postgres "$tmp/pg" || true
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT

pg_port=$(free_port)
PG_EXTRA_OPTS="${GATEWAY_BENCH_PG_OPTS:-}" taskset -c "$services_cpus" \
  bash -c "source scripts/lib/services.sh; start_postgres '$tmp/pg' '$pg_port'"
"$PG_BIN/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres kestro
redis_port=$(free_port)
taskset -c "$services_cpus" bash -c \
  "source scripts/lib/services.sh; start_redis '$tmp/redis' '$redis_port' --save '' --appendonly no"

# start_mock NAME FLAGS...: a mock provider on the mock cores; its base URL in $tmp/NAME.url.
start_mock() {
  local name=$1
  shift
  taskset -c "$mock_cpus" "$build/tests/support/mock_provider/kestro-mock-provider" \
    --listen 127.0.0.1:0 --threads 2 "$@" >"$tmp/$name.url" &
  mock_pids="$mock_pids $!"
  for _ in $(seq 50); do [ -s "$tmp/$name.url" ] && break; sleep 0.1; done
}
# The streamed road needs streams of two lengths (the per-chunk cost is the difference) and slow
# streams that stay open together; each mock serves one organization of its own.
stream_short_chunks=${GATEWAY_BENCH_SHORT_CHUNKS:-10}
stream_long_chunks=${GATEWAY_BENCH_LONG_CHUNKS:-200}
start_mock mock --chunks "$stream_short_chunks"
start_mock mock_long --chunks "$stream_long_chunks"
start_mock mock_slow --chunks 20 --delay-ms 50
mock_url=$(cat "$tmp/mock.url")

server_port=$(free_port)
gateway_url="http://127.0.0.1:$server_port/v1/chat/completions"
export KESTRO_DATABASE_URL="postgresql://postgres@127.0.0.1:$pg_port/kestro"
export KESTRO_REDIS_URL="redis://127.0.0.1:$redis_port"
export KESTRO_QDRANT_URL=http://127.0.0.1:9  # never reached by chat
export KESTRO_BIND_ADDR=127.0.0.1:$server_port
export KESTRO_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
export KESTRO_OWNER_EMAIL=owner@bench.local KESTRO_OWNER_PASSWORD_FILE=$tmp/owner-password
LD_PRELOAD=${GATEWAY_BENCH_PRELOAD:-} taskset -c "$server_cpus" "$build/src/kestro-server" \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.2
done
token=$("$build/bench/gateway_bench_seed" "$mock_url")
token_long=$("$build/bench/gateway_bench_seed" "$(cat "$tmp/mock_long.url")")
token_slow=$("$build/bench/gateway_bench_seed" "$(cat "$tmp/mock_slow.url")")
# 64 keys across 8 organizations, for the run that shows the figures are not one hot key's.
if [ "${GATEWAY_BENCH_SPREAD:-1}" = 1 ]; then
  for _ in $(seq 8); do "$build/bench/gateway_bench_seed" "$mock_url" 8; done >"$tmp/spread.tokens"
fi

# 208 bytes: {"model":"gpt-mock","messages":[{"role":"user","content":"..."}],"stream":false}
frame='{"model":"gpt-mock","messages":[{"role":"user","content":""}],"stream":false}'
content=$(printf 'Hola, resume esto en una frase. %.0s' 1 2 3 4 5)
content=${content:0:$((208 - ${#frame}))}
body="{\"model\":\"gpt-mock\",\"messages\":[{\"role\":\"user\",\"content\":\"$content\"}],\"stream\":false}"
[ "${#body}" -eq 208 ] || { echo "body is ${#body} bytes" >&2; exit 1; }

# post_lua FILE TOKEN BODY: a wrk script sending one fixed JSON POST.
post_lua() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = "Bearer $2"
wrk.body = '$3'
LUA
}
post_lua "$tmp/direct.lua" sk-mock "$body"
# A fresh Idempotency-Key per request: thread number, a random run tag and a counter; the bearer
# taken in turn from a list of keys.
# governed_lua FILE TOKEN...
governed_lua() {
  local file=$1
  shift
  {
    printf 'local tokens = {'
    printf '"%s",' "$@"
    printf '}\n'
    cat <<LUA
local threads = 0
local tag = tostring(os.time()) .. tostring(math.random(1000000))
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  counter = 0
  headers = {}
  headers["content-type"] = "application/json"
end
function request()
  counter = counter + 1
  headers["idempotency-key"] = "bench-" .. tag .. "-" .. tid .. "-" .. counter
  headers["authorization"] = "Bearer " .. tokens[(counter + tid) % #tokens + 1]
  return wrk.format("POST", nil, headers, '$body')
end
function response(status, headers, body)
  if status ~= 200 then
    io.stderr:write("unexpected status " .. status .. ": " .. body .. "\\n")
  end
end
LUA
  } >"$file"
}
governed_lua "$tmp/governed.lua" "$token"

# Warm-up: the key's first verify, prepared statements, pooled connections.
curl -fsS -o /dev/null -H "authorization: Bearer $token" -H "content-type: application/json" \
  -H "idempotency-key: warm-$$" --data "$body" "http://127.0.0.1:$server_port/v1/chat/completions"

if [ -f "$tmp/spread.tokens" ]; then
  mapfile -t spread_tokens <"$tmp/spread.tokens"
  governed_lua "$tmp/spread.lua" "${spread_tokens[@]}"
  for t in "${spread_tokens[@]}"; do
    curl -fsS -o /dev/null -H "authorization: Bearer $t" -H "content-type: application/json" \
      -H "idempotency-key: warm-$t" --data "$body" "http://127.0.0.1:$server_port/v1/chat/completions"
  done
fi

# The statements and Redis commands of one governed completion, in order (GATEWAY_BENCH_TRACE=0
# skips it). Statements of one pipeline reach PostgreSQL together, in one round trip.
if [ "${GATEWAY_BENCH_TRACE:-1}" = 1 ]; then
  psql_() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d kestro -qAtc "$1" >/dev/null; }
  psql_ "ALTER SYSTEM SET log_statement = 'all'"
  psql_ "SELECT pg_reload_conf()"
  sleep 1.5  # the last-use stamp of the warm-up is coalesced for a second; let it lapse
  log_from=$(wc -l <"$tmp/pg/server.log")
  redis-cli -p "$redis_port" monitor >"$tmp/redis.monitor" &
  monitor_pid=$!
  sleep 0.2
  curl -fsS -o /dev/null -H "authorization: Bearer $token" -H "content-type: application/json" \
    -H "idempotency-key: trace-$$" --data "$body" \
    "http://127.0.0.1:$server_port/v1/chat/completions"
  sleep 0.3
  kill "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  psql_ "ALTER SYSTEM RESET log_statement"
  psql_ "SELECT pg_reload_conf()"
  echo "== PostgreSQL statements of one governed completion"
  tail -n +"$((log_from + 1))" "$tmp/pg/server.log" | grep -E "LOG:  (execute|statement)" |
    grep -v -E "pg_reload_conf|ALTER SYSTEM" | sed -E 's/^.*LOG:  //' | cut -c1-150
  echo "== Redis commands of the same completion"
  grep -v -E '"monitor"|^OK' "$tmp/redis.monitor" | sed -E 's/^[0-9.]+ \[[^]]*\] //' | cut -c1-150
fi

server_cpu_total() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
# run_wrk NAME URL SCRIPT CONNECTIONS: one wrk run; prints "rps p50_ms p99_ms cpu_ms", the last
# the server's CPU time (user and system) per request answered.
run_wrk() {
  local url=$2 script=$3 conns=$4 threads=2
  [ "$conns" -lt 2 ] && threads=1
  local ticks_before
  ticks_before=$(server_cpu_total)
  taskset -c "$wrk_cpus" wrk -t "$threads" -c "$conns" -d "${duration}s" --latency -s "$script" \
    "$url" >"$tmp/wrk.out" 2>"$tmp/wrk.err" || true
  if grep -q "unexpected status" "$tmp/wrk.err"; then
    echo "gateway_bench: non-200 answers:" >&2
    sort "$tmp/wrk.err" | uniq -c | head -5 >&2
  fi
  awk -v ticks="$(($(server_cpu_total) - ticks_before))" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %.3f %.3f\n", rps, p50, p99, (n > 0 ? ticks * 10 / n : 0) }' "$tmp/wrk.out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${GATEWAY_BENCH_CHAT:-1}" = 1 ]; then
printf '%-11s %5s %12s %9s %9s %12s %12s %13s\n' road conns "requests/s" "p50 ms" "p99 ms" "+p50 ms" \
  "+p99 ms" "server CPU ms"
# report ROAD CONNS FILE: the medians of one road's rounds, with what the gateway adds to direct.
report() {
  local road=$1 conns=$2 file=$3 rps p50 p99 cpu added50=- added99=- cpu_text=-
  rps=$(cut -d' ' -f1 "$file" | median)
  p50=$(cut -d' ' -f2 "$file" | median)
  p99=$(cut -d' ' -f3 "$file" | median)
  cpu=$(cut -d' ' -f4 "$file" | median)
  if [ "$road" = direct ]; then
    direct_p50=$p50 direct_p99=$p99
  else
    added50=$(awk -v a="$p50" -v b="$direct_p50" 'BEGIN { printf "%.3f", a - b }')
    added99=$(awk -v a="$p99" -v b="$direct_p99" 'BEGIN { printf "%.3f", a - b }')
    cpu_text=$cpu
  fi
  printf '%-11s %5s %12s %9s %9s %12s %12s %13s\n' "$road" "$conns" "$rps" "$p50" "$p99" "$added50" \
    "$added99" "$cpu_text"
}
last=${concurrencies##* }
for conns in $concurrencies; do
  : >"$tmp/direct.$conns" && : >"$tmp/governed.$conns" && : >"$tmp/spread.$conns"
  for _ in $(seq "$rounds"); do
    run_wrk direct "$mock_url/chat/completions" "$tmp/direct.lua" "$conns" >>"$tmp/direct.$conns"
    run_wrk governed "http://127.0.0.1:$server_port/v1/chat/completions" "$tmp/governed.lua" \
      "$conns" >>"$tmp/governed.$conns"
    # The same at the highest concurrency with 64 keys across 8 organizations.
    if [ -f "$tmp/spread.lua" ] && [ "$conns" = "$last" ]; then
      run_wrk spread "http://127.0.0.1:$server_port/v1/chat/completions" "$tmp/spread.lua" \
        "$conns" >>"$tmp/spread.$conns"
    fi
  done
  report direct "$conns" "$tmp/direct.$conns"
  report governed "$conns" "$tmp/governed.$conns"
  [ -s "$tmp/spread.$conns" ] && report "64 keys" "$conns" "$tmp/spread.$conns"
done

# (c) Streamed requests, the same body with "stream":true: time to the first event through the
# gateway against straight from the mock, and the gateway's CPU per chunk: the server's CPU time
# per stream of the long mock minus that of the short one, over the chunks between them.
printf '%s' "${body/\"stream\":false/\"stream\":true}" >"$tmp/stream.json"
# run_stream URL TOKEN CONNECTIONS [stream_client flags...]: prints stream_client's figures.
run_stream() {
  local url=$1 tok=$2 conns=$3
  shift 3
  local auth=()
  [ -n "$tok" ] && auth=(--header "authorization: Bearer $tok" --idempotency-prefix "s$RANDOM$RANDOM")
  taskset -c "$wrk_cpus" "$build/bench/stream_client" --url "$url" --body-file "$tmp/stream.json" \
    "${auth[@]}" --connections "$conns" --threads 2 "$@" || true
}
field() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
run_stream "$gateway_url" "$token" 1 --requests 20 >/dev/null  # warm-up
run_stream "$gateway_url" "$token_long" 1 --requests 20 >/dev/null
run_stream "$gateway_url" "$token_slow" 1 --requests 1 >/dev/null
echo "== streamed road ($stream_short_chunks and $stream_long_chunks content chunks per stream)"
printf '%-11s %5s %12s %12s %12s %12s %8s\n' road conns "streams/s" "first p50" "first p99" "+first p50" events
for conns in $concurrencies; do
  direct=$(run_stream "$mock_url/chat/completions" "" "$conns" --seconds "$duration")
  governed=$(run_stream "$gateway_url" "$token" "$conns" --seconds "$duration")
  d50=$(field first_p50_ms <<<"$direct")
  g50=$(field first_p50_ms <<<"$governed")
  printf '%-11s %5s %12s %12s %12s %12s %8s\n' direct "$conns" "$(field rps <<<"$direct")" "$d50" \
    "$(field first_p99_ms <<<"$direct")" - "$(field events_per_request <<<"$direct")"
  printf '%-11s %5s %12s %12s %12s %12s %8s\n' governed "$conns" "$(field rps <<<"$governed")" "$g50" \
    "$(field first_p99_ms <<<"$governed")" "$(awk -v a="$g50" -v b="$d50" 'BEGIN { printf "%.3f", a - b }')" \
    "$(field events_per_request <<<"$governed")"
done
# CPU per stream at the highest concurrency, short then long streams, a fixed count of each: the
# server's user time (its own work) and system time (the kernel's socket work on its behalf).
last=${concurrencies##* }
server_cpu_ticks() { awk '{ print $14, $15 }' "/proc/$server_pid/stat"; }
# per_stream_cpu TOKEN: prints "user_seconds system_seconds" per stream.
per_stream_cpu() {
  local tok=$1 before after out
  before=$(server_cpu_ticks)
  out=$(run_stream "$gateway_url" "$tok" "$last" --requests "${GATEWAY_BENCH_STREAMS:-5000}")
  after=$(server_cpu_ticks)
  awk -v b="$before" -v a="$after" -v n="$(field ok <<<"$out")" 'BEGIN {
    split(b, x, " "); split(a, y, " "); printf "%.7f %.7f", (y[1] - x[1]) / 100 / n, (y[2] - x[2]) / 100 / n }'
}
short_cpu=$(per_stream_cpu "$token")
if [ "${GATEWAY_BENCH_PERF:-0}" = 1 ]; then
  perf record -F 999 -g -p "$server_pid" -o "$out_dir/perf-stream.data" >/dev/null 2>&1 &
  stream_perf_pid=$!
fi
long_cpu=$(per_stream_cpu "$token_long")
if [ -n "${stream_perf_pid:-}" ]; then
  kill -INT "$stream_perf_pid" && wait "$stream_perf_pid" || true
  echo "perf profile of long streams: $out_dir/perf-stream.data"
fi
awk -v s="$short_cpu" -v l="$long_cpu" -v a="$stream_short_chunks" -v b="$stream_long_chunks" \
  -v c="$last" 'BEGIN {
  split(s, x, " "); split(l, y, " ")
  printf "server CPU per stream at %d connections, user + system: %.0f + %.0f us (%d chunks), %.0f + %.0f us (%d chunks)\n",
    c, x[1] * 1e6, x[2] * 1e6, a, y[1] * 1e6, y[2] * 1e6, b
  printf "per chunk: %.2f us user, %.2f us system\n", (y[1] - x[1]) * 1e6 / (b - a), (y[2] - x[2]) * 1e6 / (b - a) }'
# 1,000 streams open at once (20 chunks 50 ms apart: about a second each), several rounds; none
# may stall, and the server's resident memory should not climb from round to round.
echo "== ${GATEWAY_BENCH_MANY_STREAMS:-1000} concurrent slow streams"
for round in $(seq "${GATEWAY_BENCH_MANY_ROUNDS:-5}"); do
  out=$(run_stream "$gateway_url" "$token_slow" "${GATEWAY_BENCH_MANY_STREAMS:-1000}" \
    --requests "${GATEWAY_BENCH_MANY_STREAMS:-1000}" --deadline-ms 20000 2>&1)
  echo "round $round: $(tr '\n' ' ' <<<"$out")rss=$(awk '/VmRSS/ { print $2, $3 }' "/proc/$server_pid/status")"
done

fi

# Conversations (GATEWAY_BENCH_CONVERSATIONS=1): appends of 4 KiB messages to one conversation by
# 1 and 16 writers, then exports of a conversation of 10,000 such messages with the server's
# resident memory before and its high-water mark after.
if [ "${GATEWAY_BENCH_CONVERSATIONS:-0}" = 1 ]; then
  new_conversation() {
    curl -fsS -H "authorization: Bearer $token" -H "content-type: application/json" \
      --data '{"title":"bench"}' "http://127.0.0.1:$server_port/v1/conversations" |
      sed -E 's/.*"id":"([^"]+)".*/\1/'
  }
  message="{\"role\":\"user\",\"content\":\"$(head -c 4096 /dev/zero | tr '\0' 'a')\"}"
  printf '%s' "$message" >"$tmp/message.json"
  post_lua "$tmp/append.lua" "$token" "$message"
  echo "== conversation appends, 4 KiB messages, one conversation"
  printf '%-8s %12s %9s %9s %13s\n' writers "requests/s" "p50 ms" "p99 ms" "server CPU ms"
  for writers in 1 16; do
    conversation=$(new_conversation)
    figures=$(run_wrk append "http://127.0.0.1:$server_port/v1/conversations/$conversation/messages" \
      "$tmp/append.lua" "$writers")
    printf '%-8s %12s %9s %9s %13s\n' "$writers" $figures
  done
  conversation=$(new_conversation)
  taskset -c "$wrk_cpus" "$build/bench/stream_client" --body-file "$tmp/message.json" \
    --url "http://127.0.0.1:$server_port/v1/conversations/$conversation/messages" \
    --header "authorization: Bearer $token" --connections 16 --requests 10000 >/dev/null
  echo "== export of 10,000 messages of 4 KiB"
  echo "resident before: $(awk '/VmRSS/ { print $2, $3 }' "/proc/$server_pid/status")"
  if [ "${GATEWAY_BENCH_PERF:-0}" = 1 ]; then
    perf record -F 999 -g -p "$server_pid" -o "$out_dir/perf-export.data" >/dev/null 2>&1 &
    export_perf_pid=$!
    sleep 0.5
  fi
  for _ in 1 2 3; do
    curl -fsS -o "$tmp/export.json" -w "export: %{time_total} s, %{size_download} bytes\n" \
      -X POST -H "authorization: Bearer $token" \
      "http://127.0.0.1:$server_port/v1/conversations/$conversation/export"
  done
  echo "high-water mark after: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$server_pid/status")"
  if [ -n "${export_perf_pid:-}" ]; then
    kill -INT "$export_perf_pid" && wait "$export_perf_pid" || true
    echo "perf profile of the exports: $out_dir/perf-export.data"
  fi
fi

# Soak: GATEWAY_BENCH_SOAK seconds of governed requests at the highest concurrency, in one-minute
# slices, with the server's resident memory after each: it should stay flat.
if [ "${GATEWAY_BENCH_SOAK:-0}" -gt 0 ]; then
  saved_duration=$duration
  duration=60
  echo "== soak: ${GATEWAY_BENCH_SOAK} s at $last connections"
  echo "start: rss=$(awk '/VmRSS/ { print $2, $3 }' "/proc/$server_pid/status")"
  for slice in $(seq $(((GATEWAY_BENCH_SOAK + 59) / 60))); do
    figures=$(run_wrk governed "$gateway_url" "$tmp/governed.lua" "$last")
    echo "minute $slice: requests/s p50 p99 server-CPU-ms = $figures rss=$(awk '/VmRSS/ { print $2, $3 }' "/proc/$server_pid/status")"
  done
  duration=$saved_duration
fi

if [ "${GATEWAY_BENCH_PERF:-0}" = 1 ] && [ "${GATEWAY_BENCH_CHAT:-1}" = 1 ]; then
  last=${concurrencies##* }
  perf record -F 999 -g -p "$server_pid" -o "$out_dir/perf.data" -- sleep "$duration" \
    >/dev/null 2>"$tmp/perf.err" &
  perf_pid=$!
  run_wrk governed "http://127.0.0.1:$server_port/v1/chat/completions" "$tmp/governed.lua" \
    "$last" >/dev/null
  wait "$perf_pid" || { cat "$tmp/perf.err" >&2; }
  echo "perf profile: $out_dir/perf.data (perf report -i $out_dir/perf.data --no-children)"
fi

# Crash check (GATEWAY_BENCH_CRASH=1): SIGKILL the server half-way through a governed run at the
# highest concurrency; every request answered 200 must have its request log, usage record and
# charge, and each cap's usage must equal the sum of its organization's usage records.
if [ "${GATEWAY_BENCH_CRASH:-0}" = 1 ]; then
  last=${concurrencies##* }
  echo "== crash check: SIGKILL during a governed run at $last connections"
  printf '%s' "$body" >"$tmp/plain.json"
  tokens_file=$tmp/spread.tokens
  [ -f "$tokens_file" ] || printf '%s\n' "$token" >"$tokens_file"
  taskset -c "$wrk_cpus" "$build/bench/stream_client" --url "$gateway_url" \
    --body-file "$tmp/plain.json" --tokens-file "$tokens_file" --idempotency-prefix "crash$RANDOM$RANDOM" \
    --connections "$last" --threads 2 --seconds "$duration" --deadline-ms 20000 \
    --ok-ids-file "$tmp/ok.ids" >"$tmp/crash.out" 2>&1 &
  client_pid=$!
  sleep "$(awk -v d="$duration" 'BEGIN { print d / 2 }')"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  wait "$client_pid" || true
  echo "client: $(head -1 "$tmp/crash.out")"
  psql -h 127.0.0.1 -p "$pg_port" -U postgres -d kestro -qAt -F ' ' <<SQL
CREATE TEMP TABLE answered (request_id TEXT);
\\copy answered FROM '$tmp/ok.ids'
SELECT 'answered 200: ' || count(*),
       '| without request log: ' || count(*) FILTER (WHERE NOT EXISTS (
           SELECT 1 FROM kestro.request_logs l WHERE l.request_id = a.request_id)),
       '| without usage record: ' || count(*) FILTER (WHERE NOT EXISTS (
           SELECT 1 FROM kestro.request_logs l JOIN kestro.usage_records u ON u.request_id = l.id
           WHERE l.request_id = a.request_id)),
       '| without charge: ' || count(*) FILTER (WHERE NOT EXISTS (
           SELECT 1 FROM kestro.request_logs l
           JOIN kestro.budget_accounting_events e ON e.request_id = l.id
           WHERE l.request_id = a.request_id))
  FROM answered a;
SELECT 'caps: ' || count(*),
       '| whose usage differs from the sum of their usage records: ' || count(*) FILTER (WHERE used <> recorded)
  FROM (SELECT (SELECT coalesce(sum(used_usd), 0) FROM kestro.instance_financial_cap_usage cu
                 WHERE cu.financial_cap_id = c.id) AS used,
               (SELECT coalesce(sum(cost_usd), 0) FROM kestro.usage_records u
                 WHERE u.organization_id = c.organization_id) AS recorded
          FROM kestro.instance_financial_caps c WHERE c.is_active) per_cap;
SQL
fi

[ -n "$server_pid" ] &&
  echo "resident memory of the server: $(awk '/VmRSS/ { print $2, $3 }' "/proc/$server_pid/status")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
