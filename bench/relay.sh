#!/usr/bin/env bash
# Relay throughput on this machine, release build: one long streamed answer from the fake
# inference server, read (1) directly, (2) through the node's local API, (3) through the dev
# coordinator and the node's coordinator link. Prints events per second for each path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target tolvi-provider dev-coordinator fake-inference-server >/dev/null
bin=$root/$build/bin
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
use_simulated_mac "$work" "$root"
ln -s "$bin/fake-inference-server" "$work/bin/vllm-mlx"
export FAKE_LLM_TOKENS=${TOKENS:-20000}
body='{"stream":true,"messages":[{"role":"user","content":"go"}]}'
measure() {  # label url
  local start end events
  start=$(date +%s.%N)
  events=$(curl -sN "$2" -H 'Content-Type: application/json' -d "$body" | grep -c '^data: ')
  end=$(date +%s.%N)
  python3 -c "print(f'$1: {$events} events in {$end - $start:.2f}s = {$events / ($end - $start):,.0f} events/s')"
}

backend=$(free_port); api=$(free_port)
"$bin/tolvi-provider" serve --local --port "$api" --backend-port "$backend" >"$work/local.log" 2>&1 &
pids+=($!)
wait_for "$work/local.log" "Local API server listening" 30
measure "direct to the inference server" "http://127.0.0.1:$backend/v1/chat/completions"
measure "through the local API        " "http://127.0.0.1:$api/v1/chat/completions"
kill -INT "${pids[-1]}"; wait "${pids[-1]}" || true

"$bin/dev-coordinator" >"$work/coordinator.log" 2>&1 &
pids+=($!)
wait_for "$work/coordinator.log" "listening on" 30
coordinator=$(sed -n 's/^listening on //p' "$work/coordinator.log")
backend=$(free_port)
"$bin/tolvi-provider" serve --coordinator "ws://$coordinator/ws/provider" --backend-port "$backend" >"$work/node.log" 2>&1 &
pids+=($!)
wait_for "$work/coordinator.log" "registered #1" 30
measure "through coordinator and node " "http://$coordinator/v1/chat/completions"
