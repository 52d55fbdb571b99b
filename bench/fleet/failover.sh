#!/usr/bin/env bash
# Answers across a broker node's death: one agent on a three-node broker
# cluster, 1,000 signed /bin/true commands sent to it at once, and the node
# the agent uses killed (SIGKILL) OFFSETS seconds into the stream, one round
# per offset; the killed node comes back 2 s later.
#
#   bench/fleet/failover.sh [subject|stream] [OFFSETS...]
#
# Default: subject (the agent's command subscription), offsets 0.3 0.7 1.2 2 3.
# In stream mode the commands go through JetStream into the commands stream,
# each re-sent until the stream acknowledges it, as a control plane does.
# OMBRIX_FAILOVER_RESPONSES=stream (default) has the agent store its
# responses in a responses stream too (nats.jetstream.responsestream), and the
# answers are counted from that stream, where a response re-sent after the
# node's death is kept once; =core counts them from a live subscription.
#
# Per round it prints (answers counted from the responses stream when it is
# used, else from the live subscription):
#   sent, unsent     commands sent, and those never sent (in stream mode:
#                    never acknowledged by the commands stream)
#   accepted         commands the agent accepted (its "security: command
#                    allowed" records)
#   answered, twice  requests answered, and answered more than once
#   missing          requests never answered, of all sent; missing_acc: of
#                    the accepted ones
#   max_hb_gap_ms    the longest gap between the agent's heartbeats
#                    (interval 1 s)
#   live_twice       requests the live subscription saw answered more than
#                    once, notices left out: a response re-sent after the
#                    node's death shows here even when the stream kept one
#   notices          "duplicate" answers: a redelivered command the agent
#                    had already run, answered without running it; counted
#                    among the answers too when counting from the live
#                    subscription
# Needs nats-server and curl; builds ombrix-agent and ombrix-fleet in
# $OMBRIX_BUILD_DIR (default: build). Everything lives in a temporary
# directory removed on exit, with every process the script started.
set -euo pipefail

source=${1:-subject}
shift || true
offsets=("$@")
((${#offsets[@]})) || offsets=(0.3 0.7 1.2 2 3)
case $source in subject | stream) ;; *) echo "usage: $0 [subject|stream] [OFFSETS...]" >&2; exit 64 ;; esac
responses=${OMBRIX_FAILOVER_RESPONSES:-stream}
case $responses in stream | core) ;; *) echo "$0: OMBRIX_FAILOVER_RESPONSES must be stream or core" >&2; exit 64 ;; esac
count=${OMBRIX_FAILOVER_COUNT:-1000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${OMBRIX_BUILD_DIR:-$root/build}
cluster=failover
agent=node-0001

log() { printf '%s failover: %s\n' "$(date +%T)" "$*" >&2; }

if [[ ! -x "$build/bench/ombrix-fleet" || ! -x "$build/ombrix-agent" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DOMBRIX_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target ombrix-agent ombrix-fleet >/dev/null
agent_bin=$build/ombrix-agent
driver=$build/bench/ombrix-fleet

work=$(mktemp -d -t ombrix-failover.XXXXXX)
declare -A node_pid=()
agent_pid=""

stop_pid() {  # SIGTERM, up to 10 s, then SIGKILL
  local p=$1
  kill -TERM "$p" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
# shellcheck disable=SC2317  # reached through the trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $agent_pid ]] && stop_pid "$agent_pid"
  for p in "${node_pid[@]}"; do stop_pid "$p"; done
  if [[ -n ${OMBRIX_FAILOVER_KEEP:-} ]]; then log "kept $work"; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/hmac.key"
read -r -a ports < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(9)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
nodes=(n1 n2 n3)
declare -A client_port=() route_port=() mon_port=()
for i in 0 1 2; do
  n=${nodes[$i]}
  client_port[$n]=${ports[$((3 * i))]}
  route_port[$n]=${ports[$((3 * i + 1))]}
  mon_port[$n]=${ports[$((3 * i + 2))]}
done
mon() { echo "http://127.0.0.1:${mon_port[$1]}"; }

start_node() {
  local n=$1 routes=""
  for m in "${nodes[@]}"; do
    [[ $m == "$n" ]] || routes+="${routes:+, }nats-route://127.0.0.1:${route_port[$m]}"
  done
  mkdir -p "$work/$n"
  cat >"$work/$n/nats.conf" <<EOF
server_name: $n
listen: 127.0.0.1:${client_port[$n]}
http: 127.0.0.1:${mon_port[$n]}
jetstream { store_dir: "$work/$n/store" }
cluster {
  name: failover-brokers
  listen: 127.0.0.1:${route_port[$n]}
  routes: [$routes]
}
EOF
  setsid nats-server -c "$work/$n/nats.conf" >>"$work/$n/nats.log" 2>&1 &
  node_pid[$n]=$!
}
wait_healthy() {
  for _ in $(seq 600); do
    local ok=0
    for n in "${nodes[@]}"; do
      curl -fs "$(mon "$n")/healthz" 2>/dev/null | grep -q '"ok"' && ok=$((ok + 1))
    done
    ((ok == 3)) && return 0
    sleep 0.1
  done
  log "the broker cluster did not become healthy"
  return 1
}
connections() { curl -fs "$(mon "$1")/varz" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])'; }

urls=""
for n in "${nodes[@]}"; do urls+="${urls:+, }\"nats://127.0.0.1:${client_port[$n]}\""; done
store_responses=""
driver_flags=()
if [[ $responses == stream ]]; then
  store_responses=$'\n    responsestream: true'
  driver_flags+=(--responses-stream "OMBRIX_RESPONSES_$cluster")
fi
if [[ $source == stream ]]; then driver_flags+=(--js-publish); fi

row='%-8s %6s %6s %8s %8s %6s %8s %11s %13s %10s %7s\n'
# shellcheck disable=SC2059  # the format is the one above
printf "$row" offset_s sent unsent accepted answered twice missing missing_acc max_hb_gap_ms live_twice notices
for offset in "${offsets[@]}"; do
  round=$work/round-$offset
  mkdir -p "$round"
  for n in "${nodes[@]}"; do [[ -n ${node_pid[$n]:-} ]] || start_node "$n"; done
  wait_healthy
  cat >"$round/agent.yaml" <<EOF
logging:
  format: logfmt
nats:
  mode: external
  urls: [$urls]
  clustername: $cluster
  maxreconnects: -1
  reconnectwait: 100ms
  maxreconnectdelay: 500ms
  jetstream:
    streamreplicas: 3$store_responses
agent:
  id: $agent
  heartbeatinterval: 1s
  commandsource: $source
  commandledger: $round/ledger
security:
  hmacsecret: "$(cat "$work/hmac.key")"
  principalallowlist: [fleet-operator]
  commandallowglobs: [/bin/true]
EOF
  "$agent_bin" --config "$round/agent.yaml" >"$round/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 300); do grep -q 'agent: started' "$round/agent.log" && break; sleep 0.1; done
  grep -q 'agent: started' "$round/agent.log" || { log "agent did not start"; cat "$round/agent.log" >&2; exit 1; }
  victim=""
  for n in "${nodes[@]}"; do (($(connections "$n") > 0)) && victim=$n; done
  driver_node=""
  for n in "${nodes[@]}"; do [[ $n == "$victim" ]] || { driver_node=$n; break; }; done
  "$driver" burst --server "nats://127.0.0.1:${client_port[$driver_node]}" --cluster "$cluster" --agent "$agent" \
    --count "$count" --secret-file "$work/hmac.key" --principal fleet-operator --wait 60 \
    --out "$round/answers.txt" "${driver_flags[@]}" -- /bin/true >"$round/driver.txt" 2>&1 &
  driver_pid=$!
  for _ in $(seq 300); do grep -q publishing "$round/driver.txt" && break; sleep 0.01; done
  sleep "$offset"
  kill -KILL "${node_pid[$victim]}"
  wait "${node_pid[$victim]}" 2>/dev/null || true
  unset "node_pid[$victim]"
  sleep 2
  start_node "$victim"
  wait "$driver_pid" || true
  stop_pid "$agent_pid"
  agent_pid=""
  summary=$(grep '^sent' "$round/driver.txt" ||
    echo "sent ? unsent ? answered ? twice ? missing ? ok ? max_hb_gap_ms ? live_twice ? notices ?")
  read -r _ sent _ unsent _ answered _ twice _ missing _ _ _ gap _ live_twice _ notices <<<"$summary"
  grep -o 'msg="security: command allowed".*message_id=[^ ]*' "$round/agent.log" | sed 's/.*message_id=//' |
    sort -u >"$round/accepted.txt"
  accepted=$(wc -l <"$round/accepted.txt")
  missing_acc="?"
  if [[ -f $round/answers.txt ]]; then
    missing_acc=$(awk 'NR == FNR { a[$1] = 1; next } ($1 in a) && $2 == 0' "$round/accepted.txt" "$round/answers.txt" | wc -l)
  else
    grep '^ombrix-fleet:' "$round/driver.txt" | tail -1 >&2 || true
  fi
  # shellcheck disable=SC2059
  printf "$row" "$offset" "$sent" "$unsent" "$accepted" "$answered" "$twice" "$missing" "$missing_acc" "$gap" \
    "$live_twice" "$notices"
  grep -c 'nats outbox' "$round/agent.log" | sed 's/^/  outbox log records: /' >&2 || true
done
