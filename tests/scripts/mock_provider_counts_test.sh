#!/usr/bin/env bash
# kestro-mock-provider as the fault soak drives it: faults from a file, and the answers given
# written to the counts file on SIGUSR1 and at exit. A cut stream must lose its usage and its end
# (a stream that keeps them is a whole answer to the gateway, which books it), and neither a cut
# answer nor an error status is counted.
set -euo pipefail
build=${KESTRO_BUILD_DIR:?}
mock_bin=$build/tests/support/mock_provider/kestro-mock-provider
[ -x "$mock_bin" ] || { echo "skipped: $mock_bin not built"; exit 77; }
command -v curl >/dev/null || { echo "skipped: no curl"; exit 77; }

tmp=$(mktemp -d /tmp/kestro-mock-counts-test.XXXXXX)
mock_pid=
cleanup() {
  local status=$?
  [ -n "$mock_pid" ] && kill -TERM "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo ok >"$tmp/fault"
"$mock_bin" --chunks 4 --fault-file "$tmp/fault" --counts-file "$tmp/counts" >"$tmp/url" &
mock_pid=$!
for _ in $(seq 100); do [ -s "$tmp/url" ] && break; sleep 0.1; done
url=$(cat "$tmp/url")
[ -n "$url" ] || fail "no base URL printed"

# ask TARGET STREAM: the answer's body (curl's error, when the mock cut it, is ignored).
ask() {
  curl -sS -m 30 -X POST "$url/$1/chat/completions" -H 'content-type: application/json' \
    -d "{\"model\":\"m\",\"messages\":[],\"stream\":$2}" 2>/dev/null || true
}
# counts_after SIGNAL: sends the signal, waits for the file it writes and prints it.
counts_after() {
  rm -f "$tmp/counts"
  kill "-$1" "$mock_pid"
  for _ in $(seq 100); do [ -s "$tmp/counts" ] && break; sleep 0.1; done
  cat "$tmp/counts" 2>/dev/null || fail "no counts file after SIG$1"
}
header='# target plain_full plain_dropped streamed_full streamed_dropped'

# Each fault, the answers under it and what their bodies must (or must not) hold. A cut plain
# answer keeps its one piece and falls short of its announced length instead.
#        fault        target  stream  must hold          must not hold
cases=("ok           ok      false   \"usage\"          -"
       "ok           ok      true    [DONE]             -"
       "cut          cut     true    \"delta\"          [DONE]"
       "cut          cut     true    \"delta\"          \"usage\""
       "cut          cut     false   -                  -"
       "status%500   err     false   \"injected         \"usage\""
       "status%500   err     true    \"injected         [DONE]")
for row in "${cases[@]}"; do
  read -r fault target stream has lacks <<<"$row"
  echo "${fault/\%/ }" >"$tmp/fault"
  body=$(ask "$target" "$stream")
  [ "$has" = - ] || [[ $body == *"$has"* ]] || fail "$row: no $has in: $body"
  [ "$lacks" = - ] || [[ $body != *"$lacks"* ]] || fail "$row: $lacks in: $body"
done

expected="$header
/v1/ok/chat/completions 1 0 1 0"
got=$(counts_after USR1)
[ "$got" = "$expected" ] || fail "counts on SIGUSR1: $got"
kill -0 "$mock_pid" || fail "the mock stopped on SIGUSR1"

echo ok >"$tmp/fault"
ask ok false >/dev/null
expected="$header
/v1/ok/chat/completions 2 0 1 0"
got=$(counts_after TERM)
wait "$mock_pid" || fail "the mock's exit status: $?"
mock_pid=
[ "$got" = "$expected" ] || fail "counts at exit: $got"
echo "mock provider counts: ok"
