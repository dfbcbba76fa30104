#!/usr/bin/env bash
# How long serve takes from SIGTERM to exit, with nothing in flight and with N streamed requests
# in flight (each about TOKENS x DELAY ms long), on the simulated Mac through the dev coordinator.
# Usage: bench/shutdown.sh [BIN_DIR] [N]   (BIN_DIR: a build's bin/, default build-release/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
bin=$(cd "${1:-build-release/bin}" && pwd)
in_flight=${2:-10}
work=$(mktemp -d)
use_simulated_mac "$work" "$root"
ln -s "$bin/fake-inference-server" "$work/bin/vllm-mlx"
export FAKE_LLM_TOKENS=8 FAKE_LLM_DELAY_MS=250

pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/dev-coordinator" >"$work/coordinator.log" 2>&1 &
pids+=($!)
wait_for "$work/coordinator.log" "listening on" 10
api="http://$(sed -n 's/^listening on //p' "$work/coordinator.log")"

run() {  # requests in flight at SIGTERM
  local n=$1 log=$work/node-$1.log
  local port
  port=$(free_port)
  "$bin/tolvi-provider" serve --coordinator "ws://${api#http://}/ws/provider" --backend-port "$port" >"$log" 2>&1 &
  local node=$!
  local registered
  registered=$(grep -c "registered #" "$work/coordinator.log" || true)
  wait_for "$work/coordinator.log" "registered #" 60 $((registered + 1))
  local started
  started=$(grep -c "SIP check: System Integrity Protection is enabled" "$log" || true)
  local clients=()
  for _ in $(seq "$n"); do
    curl -sN "$api/v1/chat/completions" -H 'Content-Type: application/json' \
      -d '{"stream":true,"messages":[{"role":"user","content":"hi"}]}' -o /dev/null -w '%{http_code}\n' \
      >>"$work/answers-$n" &
    clients+=($!)
  done
  [ "$n" -eq 0 ] || wait_for "$log" "SIP check: System Integrity Protection is enabled" 30 $((started + n))
  local t0 t1 status=0
  t0=$(date +%s.%N)
  kill -TERM "$node"
  wait "$node" || status=$?
  t1=$(date +%s.%N)
  for c in ${clients[@]+"${clients[@]}"}; do wait "$c" || true; done
  local ok=0
  [ "$n" -eq 0 ] || ok=$(grep -c '^200$' "$work/answers-$n" || true)
  printf '%2d in flight: exit %d after %.2f s; %d of them answered 200\n' "$n" "$status" "$(echo "$t1 - $t0" | bc)" "$ok"
}
run 0
run "$in_flight"
