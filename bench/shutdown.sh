#!/usr/bin/env bash
# How long serve takes from SIGTERM to exit, with nothing in flight and with N streamed requests
# in flight (each about TOKENS x DELAY ms long), on the simulated Mac through the dev coordinator.
# Usage: bench/shutdown.sh [BIN_DIR] [N]   (BIN_DIR: a build's bin/, default build-release/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$(cd "${1:-build-release/bin}" && pwd)
in_flight=${2:-10}
work=$(mktemp -d)
mkdir -p "$work/home" "$work/tmp" "$work/sim" "$work/bin"
export HOME=$work/home TMPDIR=$work/tmp TOLVI_SIM_DIR=$work/sim NO_COLOR=1
ln -s "$bin/fake-inference-server" "$work/bin/vllm-mlx"
export PATH=$work/bin:$root/sim/bin:$PATH PYTHONPATH=$root/sim/python
export FAKE_LLM_TOKENS=8 FAKE_LLM_DELAY_MS=250

pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {  # file pattern count seconds
  for _ in $(seq $(( $4 * 20 ))); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

"$bin/dev-coordinator" >"$work/coordinator.log" 2>&1 &
pids+=($!)
wait_for "$work/coordinator.log" "listening on" 1 10
api="http://$(sed -n 's/^listening on //p' "$work/coordinator.log")"

run() {  # requests in flight at SIGTERM
  local n=$1 log=$work/node-$1.log
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin/tolvi-provider" serve --coordinator "ws://${api#http://}/ws/provider" --backend-port "$port" >"$log" 2>&1 &
  local node=$!
  local registered
  registered=$(grep -c "registered #" "$work/coordinator.log" || true)
  wait_for "$work/coordinator.log" "registered #" $((registered + 1)) 60
  local started
  started=$(grep -c "SIP check: System Integrity Protection is enabled" "$log" || true)
  local clients=()
  for _ in $(seq "$n"); do
    curl -sN "$api/v1/chat/completions" -H 'Content-Type: application/json' \
      -d '{"stream":true,"messages":[{"role":"user","content":"hi"}]}' -o /dev/null -w '%{http_code}\n' \
      >>"$work/answers-$n" &
    clients+=($!)
  done
  [ "$n" -eq 0 ] || wait_for "$log" "SIP check: System Integrity Protection is enabled" $((started + n)) 30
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
