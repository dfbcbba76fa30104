#!/usr/bin/env bash
# A long run of the node under the sanitizers, through the dev coordinator on the simulated Mac:
# mixed chat traffic (bench/soak_traffic.py) with pauses (battery power), link drops and
# attestation challenges on a schedule, /readyz every second and /metrics every sample. Measures
# the node's memory, descriptors, threads and children every 30 s, and at the end its exit,
# what it left running and the sanitizer reports. Prints a summary and "soak: PASS" (exit 0) or
# "soak: FAIL (reasons)" (exit 1). Not part of CI: the full run takes SECONDS (30 minutes).
# Usage: bench/soak.sh [BIN_DIR] [SECONDS]   (BIN_DIR: a build's bin/, default build/bin, the
#        ASan build of scripts/test; SECONDS at least 120, default 1800; a run shorter than 600 s
#        has its fault schedule shrunk to fit, so it still pauses and drops the link)
# SOAK_KEEP=1 keeps the work folder (a failed run always keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
bin=$(cd "${1:-build/bin}" && pwd)
duration=${2:-1800}
if ! [[ $duration =~ ^[0-9]+$ ]] || [ "$duration" -lt 120 ]; then
  echo "usage: bench/soak.sh [BIN_DIR] [SECONDS >= 120]" >&2
  exit 2
fi

# Memory counts as flat when RSS grows by less than this from the warm-up sample to the last.
# With the ASan build, RSS follows what the node holds plus up to 16 MiB of freed blocks in the
# quarantine (set below) and the allocator's per-thread caches, which fill during the first
# minute and then swing by a few MiB with the load. 32 MiB leaves room for that; a node keeping
# 2 KiB per request (18,000 requests in 30 minutes) goes past it.
rss_growth_limit_kib=$((32 * 1024))
# Descriptors: never this many above the warm-up sample while traffic runs (at most 6 requests
# are in flight, each a socket or two, and a pause check runs a tool through a pipe or two)...
fd_growth_limit=16
# ...and at the end, idle, at most this many more than before the traffic, idle: the keep-alive
# connections to the inference server, one per worker at most, may stay open.
idle_fd_growth_limit=8

work=$(mktemp -d)
use_simulated_mac "$work" "$root"
ln -s "$bin/fake-inference-server" "$work/bin/vllm-mlx"
export FAKE_LLM_TOKENS=16 FAKE_LLM_DELAY_MS=20
export_sanitizer_options "$root"
# Reports go to files in the work folder (asan.PID), where they are counted; LSan runs at every
# exit; a small quarantine so that RSS follows what the node holds.
export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1:quarantine_size_mb=16:log_path=$work/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$work/ubsan"

node='' coordinator='' driver='' keep=${SOAK_KEEP:-0}
cleanup() {
  local status=$?
  set +e
  [ -z "$driver" ] || kill "$driver" 2>/dev/null
  if [ -n "$node" ] && kill -0 "$node" 2>/dev/null; then
    kill -TERM "$node"
    for _ in $(seq 100); do kill -0 "$node" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$node" 2>/dev/null
  fi
  [ -z "$coordinator" ] || kill "$coordinator" 2>/dev/null
  wait 2>/dev/null
  # Whatever the node started and left, the inference server included.
  for p in $(leftovers); do kill -KILL "$p" 2>/dev/null; done
  if [ "$keep" = 1 ] || [ "$status" -ne 0 ]; then
    echo "work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
# Processes that are not this script's but belong to the work folder: started with its HOME or
# sim folder, or running inside it, plus the node's descendants seen during the run, while they
# live (matched by start time, so a reused pid is not taken for them).
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" != $$ ] || continue
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF -e "TOLVI_SIM_DIR=$work/sim" -e "HOME=$work/home" ||
      [[ $(readlink "/proc/$p/cwd" 2>/dev/null) == "$work"* ]]; then
      ours "$p" || echo "$p"
    fi
  done
  [ -s "$work/descendants" ] || return 0
  while read -r p start _; do
    [ "$(start_time "$p")" = "$start" ] && echo "$p"
  done <"$work/descendants"
  return 0
}
# Whether $1 is this script or one of its descendants (its subshells, the driver, curl).
ours() {
  local p=$1
  while [ "$p" -gt 1 ]; do
    [ "$p" != $$ ] || return 0
    p=$(stat_field "$p" 2)
    [ -n "$p" ] || return 1
  done
  return 1
}
# Field $2 of /proc/$1/stat counted after the command name (which may hold spaces): 2 is the
# parent, 20 the start time.
stat_field() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2" || true; }
start_time() { stat_field "$1" 20; }
# The node's descendants now, one "pid start-time name" a line.
descendants() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$node" '
    { parent[$1] = $2; name[$1] = $3 }
    END { for (p in parent) { q = parent[p]; while (q > 1 && q != root) q = parent[q]; if (q == root) print p, name[p] } }' |
    while read -r p name; do echo "$p $(start_time "$p") $name"; done
}

# The coordinator logs every frame; the streamed chunks are left out of its log to keep it small.
fail_early() {
  echo "soak: FAIL ($1)"
  exit 1
}

"$bin/dev-coordinator" > >(grep --line-buffered -v '"type":"inference_response_chunk"' >"$work/coordinator.log") 2>&1 &
coordinator=$!
wait_for "$work/coordinator.log" "listening on" 30 || fail_early "the dev coordinator did not start"
api="http://$(sed -n 's/^listening on //p' "$work/coordinator.log")"
metrics=$(free_port)
"$bin/tolvi-provider" serve --coordinator "ws://${api#http://}/ws/provider" --backend-port "$(free_port)" \
  --metrics-port "$metrics" --pause-on-battery --check-every 2 --resume-after 5 --drain-timeout 10 \
  >"$work/node.log" 2>&1 &
node=$!
for _ in $(seq 1200); do
  grep -q '^registered #' "$work/coordinator.log" && break
  kill -0 "$node" 2>/dev/null || { wait "$node" && status=0 || status=$?; node=''; fail_early "the node exited ($status) before registering"; }
  sleep 0.1
done
grep -q '^registered #' "$work/coordinator.log" || fail_early "the node did not register within 120 s"
wait_for "$work/node.log" "Connected to coordinator" 30 || fail_early "the node did not say it is connected"

# The schedule: a pause (battery) every 5 minutes for 40 s, a link drop every 8 minutes, a
# challenge every minute; runs shorter than 10 minutes shrink it in proportion (a pause no shorter
# than 10 s, a challenge at least every 20 s, the first drop 30 s before the end at the latest).
# A fault waits while another one is under way, and none starts in the last 25 s, so that the
# node has come back before the traffic ends.
scale() { local v=$(($1 * (duration < 600 ? duration : 600) / 600)); echo $((v < $2 ? $2 : v)); }
pause_every=$(scale 300 30) pause_for=$(scale 40 10) drop_every=$(scale 480 45) challenge_every=$(scale 60 20)
next_pause=$pause_every next_challenge=$((challenge_every / 2))
next_drop=$((drop_every < duration - 30 ? drop_every : duration - 30))
recover_within=60   # seconds a node may take to be ready and registered again after a fault
answer_within=10    # seconds for a challenge's answer

unexpected=0
: >"$work/unexpected" >"$work/events" >"$work/descendants"
oops() {  # what happened
  unexpected=$((unexpected + 1))
  printf '%6.1f s  %s\n' "$(echo "$(now) - $t0" | bc)" "$1" >>"$work/unexpected"
}
registrations() { grep -c '^registered #' "$work/coordinator.log" || true; }
count_in_node_log() { grep -c -- "$1" "$work/node.log" || true; }
record_descendants() {
  descendants | while read -r p start name; do
    grep -q "^$p $start " "$work/descendants" || echo "$p $start $name" >>"$work/descendants"
  done
}
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

printf 'elapsed\trss_kib\tfds\tthreads\tchildren\tcomplete\trefused\tcut\tclient_drop\tunexpected\tprobes_unexpected\n' \
  >"$work/samples.tsv"
sample() {  # elapsed
  local rss fds threads children counts
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$node/status" 2>/dev/null || true)
  fds=$(fds_of "$node")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$node/status" 2>/dev/null || true)
  children=$(descendants | wc -l)
  counts=$(awk -F'\t' '{v[$1] = $2} END {printf "%d\t%d\t%d\t%d\t%d", v["complete"], v["refused"], v["cut"], v["client_drop"], v["unexpected"]}' \
    "$work/traffic/counts.tsv" 2>/dev/null || printf '0\t0\t0\t0\t0')
  printf '%d\t%d\t%d\t%d\t%d\t%s\t%d\n' "$1" "$rss" "$fds" "$threads" "$children" "$counts" "$unexpected" |
    tee -a "$work/samples.tsv"
}

idle_fds_before=$(fds_of "$node")
mkdir "$work/traffic"
t0=$(now)
python3 "$root/bench/soak_traffic.py" "$api" "$duration" "$work/traffic" "$work/events" \
  >"$work/traffic.log" 2>&1 &
driver=$!
head -n 1 "$work/samples.tsv"
sample 0

fault='' fault_since=0 fault_regs=0 fault_paused=0 restored=0 challenges_sent=0 challenges_answered=0
pending_nonce='' pending_since=0 pauses_caused=0 drops_caused=0 next_sample=30 ready=1
event() { printf '%s\t%s\t%s\n' "$(now)" "$1" "$2" >>"$work/events"; }
while :; do
  el=$(echo "$(now) - $t0" | bc | cut -d. -f1)
  el=${el:-0}
  [ "$el" -lt "$duration" ] || break
  if ! kill -0 "$node" 2>/dev/null; then
    oops "the node is gone"
    break
  fi
  record_descendants

  code=$(curl -s -m 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics/readyz" || true)
  if [ "$code" = 200 ]; then
    ready=1
  else
    ready=0
    [ "$code" = 503 ] && [ -n "$fault" ] || oops "/readyz answered ${code/000/nothing within 1 s}${fault:+ (during a $fault)}"
  fi

  if [ "$el" -ge "$next_sample" ]; then
    body=$(curl -s -m 1 -w '\n%{http_code}' "http://127.0.0.1:$metrics/metrics" || true)
    [ "${body##*$'\n'}" = 200 ] && grep -q '^tolvi_requests_total{' <<<"$body" ||
      oops "/metrics answered ${body##*$'\n'} without the request counters"
    sample "$el"
    next_sample=$((next_sample + 30))
  fi

  if [ -n "$pending_nonce" ]; then
    if grep -qF "\"type\":\"attestation_response\",\"nonce\":\"$pending_nonce\"" "$work/coordinator.log"; then
      challenges_answered=$((challenges_answered + 1)) pending_nonce=''
    elif [ $((el - pending_since)) -gt "$answer_within" ]; then
      oops "challenge $pending_nonce unanswered after $answer_within s"
      pending_nonce=''
    fi
  fi

  case $fault in
    pause)
      if [ "$restored" = 0 ] && [ $((el - fault_since)) -ge "$pause_for" ]; then
        [ "$(count_in_node_log "Pausing:")" -gt "$fault_paused" ] || oops "no pause after $pause_for s on battery"
        rm -f "$TOLVI_SIM_DIR/power"
        restored=1 fault_since=$el
      fi
      ;;
  esac
  if [ -n "$fault" ] && { [ "$fault" = drop ] || [ "$restored" = 1 ]; }; then
    if [ "$ready" = 1 ] && [ "$(registrations)" -gt "$fault_regs" ]; then
      event end "$fault"
      fault=''
    elif [ $((el - fault_since)) -gt "$recover_within" ]; then
      oops "not ready and registered again $recover_within s after the $fault"
      event end "$fault"
      fault=''
    fi
  fi

  if [ -z "$fault" ] && [ -z "$pending_nonce" ] && [ "$el" -lt $((duration - 25)) ]; then
    if [ "$el" -ge "$next_pause" ]; then
      fault=pause fault_since=$el fault_regs=$(registrations) fault_paused=$(count_in_node_log "Pausing:") restored=0
      event start pause
      echo battery >"$TOLVI_SIM_DIR/power"
      pauses_caused=$((pauses_caused + 1)) next_pause=$((el + pause_every))
    elif [ "$el" -ge "$next_drop" ]; then
      fault=drop fault_since=$el fault_regs=$(registrations)
      event start drop
      [ "$(curl -s -m 5 -X POST "$api/dev/drop")" = '{"sent":true}' ] || oops "/dev/drop did not drop the link"
      drops_caused=$((drops_caused + 1)) next_drop=$((el + drop_every))
    elif [ "$el" -ge "$next_challenge" ]; then
      nonce=soak-$el-$RANDOM
      if [ "$(curl -s -m 5 -X POST "$api/dev/challenge?nonce=$nonce")" = '{"sent":true}' ]; then
        challenges_sent=$((challenges_sent + 1)) pending_nonce=$nonce pending_since=$el
      else
        oops "challenge $nonce could not be sent"
      fi
      next_challenge=$((el + challenge_every))
    fi
  fi
  sleep 1
done

sample "$el"
last_el=$el
echo "traffic: waiting for the requests in flight"
driver_status=0
wait "$driver" || driver_status=$?
driver=''
sleep 3
idle_fds_after=$(fds_of "$node")
# Once the traffic is over the node must count nothing in flight.
idle_metrics=$(curl -s -m 1 "http://127.0.0.1:$metrics/metrics" || true)
in_flight=$(awk '$1 == "tolvi_requests_in_flight" {print $2}' <<<"$idle_metrics")
restarts=$(awk '$1 == "tolvi_backend_restarts_total" {print $2}' <<<"$idle_metrics")
node_counts=$(awk '$1 ~ /^tolvi_requests_total\{/ {sub(/.*outcome="/, "", $1); sub(/"}/, "", $1); printf "%s%s %s", sep, $1, $2; sep = ", "}' <<<"$idle_metrics")

echo "stopping the node (SIGTERM)"
kill -TERM "$node" 2>/dev/null || true
stop_started=$(now) node_status=''
for _ in $(seq 300); do kill -0 "$node" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$node" 2>/dev/null; then
  node_status=hung
  kill -KILL "$node"
fi
wait "$node" && status=0 || status=$?
node_status=${node_status:-$status}
stop_seconds=$(printf '%.1f' "$(echo "$(now) - $stop_started" | bc)")
node_pid=$node node=''
kill "$coordinator" 2>/dev/null || true
wait "$coordinator" 2>/dev/null || true
coordinator=''
sleep 0.5
left=$(leftovers | sort -u | tr '\n' ' ')
left=${left% }

# What the sanitizers and the C++ runtime said, from every program of the run.
reports=$(cat "$work"/asan.* "$work"/ubsan.* "$work/node.log" "$work/coordinator.log" 2>/dev/null |
  grep -c -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' || true)
terminates=$(grep -c 'terminate called' "$work/node.log" || true)
# The node logs nothing at ERROR level for what the soak does: a pause, a link drop, a refusal
# and a client that hangs up are INFO or WARN.
node_errors=$(grep -c '^[^ ]* *ERROR ' "$work/node.log" || true)

# The summary.
traffic=$(python3 - "$work/traffic/summary.json" <<'EOF' 2>/dev/null || echo 'no traffic summary'
import json, sys
s = json.load(open(sys.argv[1]))
c = s["counts"]
print("requests: " + ", ".join(f"{k} {v}" for k, v in c.items()) + f" (total {sum(c.values())})")
for kind, by in sorted(s["by_kind"].items()):
    print(f"  {kind:12s} " + ", ".join(f"{k} {v}" for k, v in by.items() if v))
for e in s["unexpected"][:5]:
    print(f"  unexpected: {e}")
EOF
)
traffic_unexpected=$(awk -F'\t' '$1 == "unexpected" {print $2}' "$work/traffic/counts.tsv" 2>/dev/null || echo 0)
traffic_unexpected=${traffic_unexpected:-0}
base_el=0 base_rss=0
read -r base_el base_rss < <(awk -F'\t' -v w=$((duration < 180 ? duration / 3 : 60)) 'NR > 1 && $1 >= w {print $1, $2; exit}' "$work/samples.tsv") || true
last_rss=0 max_rss=0 min_fds=0 max_fds=0 min_threads=0 max_threads=0
read -r last_rss max_rss min_fds max_fds min_threads max_threads < <(awk -F'\t' -v w="$base_el" 'NR > 1 && $1 >= w {
    r = $2; if ($2 > mr) mr = $2; if (nf == "" || $3 < nf) nf = $3; if ($3 > xf) xf = $3
    if (nt == "" || $4 < nt) nt = $4; if ($4 > xt) xt = $4 } END {print r, mr, nf, xf, nt, xt}' "$work/samples.tsv") || true
base_fds=$(awk -F'\t' -v w="$base_el" 'NR > 1 && $1 == w {print $3; exit}' "$work/samples.tsv")
base_fds=${base_fds:-0}
rss_growth=$((last_rss - base_rss))

fails=()
[ "$traffic_unexpected" -eq 0 ] || fails+=("$traffic_unexpected unexpected answers")
[ "$unexpected" -eq 0 ] || fails+=("$unexpected unexpected probe or fault results")
[ "$driver_status" -eq 0 ] || fails+=("traffic driver exit $driver_status")
[ "$node_status" = 0 ] || fails+=("node exit ${node_status}")
[ -z "$left" ] || fails+=("left running: $left")
[ "$reports" -eq 0 ] || fails+=("$reports sanitizer reports")
[ "$node_errors" -eq 0 ] || fails+=("$node_errors ERROR lines in the node's log")
[ "${restarts:-0}" = 0 ] || fails+=("inference server restarts: $restarts")
[ "$terminates" -eq 0 ] || fails+=("$terminates 'terminate called'")
[ "$rss_growth" -le "$rss_growth_limit_kib" ] || fails+=("RSS grew $((rss_growth / 1024)) MiB")
[ $((max_fds - base_fds)) -le "$fd_growth_limit" ] || fails+=("descriptors up to $max_fds from $base_fds")
[ "${in_flight:-none}" = 0 ] || fails+=("${in_flight:-no} requests in flight after the traffic")
[ $((idle_fds_after - idle_fds_before)) -le "$idle_fd_growth_limit" ] ||
  fails+=("idle descriptors $idle_fds_before before, $idle_fds_after after")
[ "$pauses_caused" -gt 0 ] && [ "$drops_caused" -gt 0 ] || fails+=("the schedule did not pause and drop")
[ "$challenges_sent" -gt 0 ] || fails+=("no challenge sent")

echo
echo "soak summary ($work)"
echo "duration: ${last_el} s of traffic, schedule: pause every ${pause_every} s for ${pause_for} s, drop every ${drop_every} s, challenge every ${challenge_every} s"
echo "$traffic"
echo "the node's count: ${node_counts:-no metrics}; in flight after the traffic: ${in_flight:-?}"
echo "unexpected probe or fault results: $unexpected"
head -n 5 "$work/unexpected" | sed 's/^/  /'
echo "RSS: $((base_rss / 1024)) MiB at ${base_el} s, $((last_rss / 1024)) MiB at the end (growth $((rss_growth / 1024)) MiB, limit $((rss_growth_limit_kib / 1024))), max $((max_rss / 1024)) MiB"
echo "descriptors: $min_fds..$max_fds from ${base_el} s (${base_fds} then); idle $idle_fds_before before the traffic, $idle_fds_after after"
echo "threads: $min_threads..$max_threads"
echo "faults caused: $pauses_caused pauses, $drops_caused link drops; node log: $(count_in_node_log "Pausing:") pauses, $(count_in_node_log "Resuming") resumes, $(count_in_node_log "Sent registration") registrations (coordinator: $(registrations))"
echo "challenges: $challenges_sent sent, $challenges_answered answered"
echo "stop: exit $node_status after ${stop_seconds} s; left running: ${left:-nothing}"
echo "sanitizer reports: $reports; 'terminate called': $terminates; inference server restarts: ${restarts:-?}"
echo "ERROR lines in the node's log: $node_errors"
grep '^[^ ]* *ERROR ' "$work/node.log" | head -n 3 | cut -c1-200 | sed 's/^/  /' || true
if [ ${#fails[@]} -eq 0 ]; then
  echo "soak: PASS"
  exit 0
fi
keep=1
reasons=$(printf '%s; ' "${fails[@]}")
echo "soak: FAIL (${reasons%; })"
exit 1
