#!/usr/bin/env bash
# GET /health under wrk (keep-alive, 64 connections, loopback) against our server and against a
# minimal Beast server on the same number of threads, and, for reference, our server with the
# router alone (no layers). The servers take turns for several rounds and the medians are
# reported, which keeps a busy machine from favouring one of them.
# Usage: bench/http_bench.sh [seconds per run] [rounds] [server threads] [wrk threads]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-5}
rounds=${2:-5}
threads=${3:-4}
wrk_threads=${4:-4}
build=${BUILD_DIR:-build}
out=$(mktemp -d)

cmake --build "$build" --target http_bench_server minimal_beast_server >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$out"; }
trap cleanup EXIT

run() {  # name binary [extra argument]
  local name=$1 bin=$2 extra=${3:-} port
  port=$(free_port)
  "$bin" "$port" "$threads" $extra &
  pid=$!
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  wrk -t"$wrk_threads" -c64 -d"$duration"s --latency "http://127.0.0.1:$port/health" >"$out/wrk.txt"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  awk '/Requests\/sec/ {print $2}' "$out/wrk.txt" >>"$out/$name.rps"
  # p99 in milliseconds
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                     else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                     else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
                     print v }' "$out/wrk.txt" >>"$out/$name.p99"
}

median() { sort -g "$1" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for _ in $(seq "$rounds"); do
  run minimal_beast "$build/bench/minimal_beast_server"
  run kestro_router_only "$build/bench/http_bench_server" bare
  run kestro "$build/bench/http_bench_server"
done

for name in minimal_beast kestro_router_only kestro; do
  printf '%-20s median %10.0f req/s   p99 %6.2f ms   (runs: %s)\n' "$name" \
    "$(median "$out/$name.rps")" "$(median "$out/$name.p99")" "$(tr '\n' ' ' <"$out/$name.rps")"
done
awk -v a="$(median "$out/kestro.rps")" -v b="$(median "$out/minimal_beast.rps")" \
  'BEGIN { printf "ours / minimal: %.0f%% (goal >= 80%%)\n", 100 * a / b }'
