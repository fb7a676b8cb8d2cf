#!/usr/bin/env bash
# The mock provider under wrk (keep-alive, loopback): plain chat answers and 8-chunk streams, so
# tests and benchmarks know it is never the bottleneck.
# Usage: bench/mock_provider_wrk.sh [seconds] [mock threads] [wrk threads] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-5}
threads=${2:-2}
wrk_threads=${3:-2}
connections=${4:-64}
build=${BUILD_DIR:-build}
out=$(mktemp -d)

cmake --build "$build" --target kestro-mock-provider >/dev/null

pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$out"; }
trap cleanup EXIT

"$build/tests/support/mock_provider/kestro-mock-provider" --listen 127.0.0.1:0 \
  --threads "$threads" >"$out/url" &
pid=$!
for _ in $(seq 50); do [ -s "$out/url" ] && break; sleep 0.1; done
url=$(cat "$out/url")

for mode in false true; do
  cat >"$out/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.body = '{"model":"m","messages":[{"role":"user","content":"hola"}],"stream":$mode}'
LUA
  echo "== stream=$mode"
  wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" --latency -s "$out/post.lua" \
    "$url/chat/completions" | grep -E "Requests/sec|50%|99%|Socket errors|Non-2xx" || true
done
