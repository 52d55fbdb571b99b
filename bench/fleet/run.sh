#!/usr/bin/env bash
# A fleet on one machine: AGENTS agents (default 1000) on a three-node broker
# cluster with JetStream, all on 127.0.0.1, measured.
#
#   bench/fleet/run.sh [AGENTS]
#
# Starts the cluster and the agents, times the fleet's start, runs six signed
# fan-outs (five of "uname -n", one of /bin/true), kills the broker node that
# holds the most agents, times the reconnect, fans out once more, and samples
# one idle minute. Prints a table and writes fleet.png and the raw figures to
# $OMBRIX_FLEET_OUT (default: build/fleet). Everything else lives in a
# temporary directory that is removed on exit, with every process it started.
#
# Builds ombrix-agent and the driver (bench/ombrix-fleet) in $OMBRIX_BUILD_DIR
# (default: build) with -DOMBRIX_BENCH=ON. Installs gnuplot-nox with apt-get
# when gnuplot is missing.
set -euo pipefail

agents=${1:-1000}
if ! [[ "$agents" =~ ^[0-9]+$ ]] || ((agents < 1 || agents > 9999)); then
  echo "usage: $0 [AGENTS from 1 to 9999]" >&2
  exit 64
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${OMBRIX_BUILD_DIR:-$root/build}
out=${OMBRIX_FLEET_OUT:-$build/fleet}
idle_seconds=${OMBRIX_FLEET_IDLE_SECONDS:-60}
cluster=fleet

log() { printf '%s fleet: %s\n' "$(date +%T)" "$*" >&2; }
now_ns() { date +%s%N; }

# --- tools -----------------------------------------------------------------
if [[ ! -x "$build/bench/ombrix-fleet" || ! -x "$build/ombrix-agent" ]]; then
  log "building ombrix-agent and ombrix-fleet in $build"
  cmake -S "$root" -B "$build" -G Ninja -DOMBRIX_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target ombrix-agent ombrix-fleet >/dev/null
agent_bin=$build/ombrix-agent
driver=$build/bench/ombrix-fleet
if ! command -v gnuplot >/dev/null; then
  log "installing gnuplot-nox"
  apt-get install -y gnuplot-nox >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y gnuplot-nox >/dev/null; }
fi

# Every agent and broker holds a few descriptors; each broker one per agent.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < agents + 1024)); then
  log "open-file limit $(ulimit -n) is too low for $agents agents"
  exit 1
fi

# --- state and clean-up ----------------------------------------------------
work=$(mktemp -d -t ombrix-fleet.XXXXXX)
mkdir -p "$out" "$work/agents" "$work/logs"
agent_pids=()
declare -A node_pid=()
watch_pid="" hb_pid=""

stop_pids() {  # signal, then wait up to 30 s, then SIGKILL what is left
  local sig=$1
  shift
  (($# == 0)) && return 0
  kill "-$sig" "$@" 2>/dev/null || true
  for _ in $(seq 300); do
    local alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && { alive=1 && break; }; done
    ((alive)) || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}
# shellcheck disable=SC2317  # reached through the trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  log "stopping everything"
  stop_pids TERM ${hb_pid:+"$hb_pid"} ${watch_pid:+"$watch_pid"}
  stop_pids TERM "${agent_pids[@]}"
  stop_pids TERM "${node_pid[@]}"
  local left
  left=$(pgrep -fc -- "$work" || true)
  if ((left > 0)); then
    log "warning: $left processes of this run are still there"
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- broker cluster --------------------------------------------------------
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
for n in "${nodes[@]}"; do
  routes=""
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
  name: fleet-brokers
  listen: 127.0.0.1:${route_port[$n]}
  routes: [$routes]
}
EOF
  setsid nats-server -c "$work/$n/nats.conf" >"$work/$n/nats.log" 2>&1 &
  node_pid[$n]=$!
done
mon() { echo "http://127.0.0.1:${mon_port[$1]}"; }
urls=()
for n in "${nodes[@]}"; do urls+=("nats://127.0.0.1:${client_port[$n]}"); done
log "brokers ${nodes[*]} on ports ${ports[*]}"
for _ in $(seq 600); do
  ok=0
  for n in "${nodes[@]}"; do
    curl -fs "$(mon "$n")/healthz" 2>/dev/null | grep -q '"ok"' && ok=$((ok + 1))
  done
  ((ok == 3)) && break
  sleep 0.1
done
((ok == 3)) || { log "the broker cluster did not become healthy"; tail -n 20 "$work"/n*/nats.log >&2; exit 1; }

# --- agents ----------------------------------------------------------------
umask 077
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/hmac.key"
chmod 600 "$work/hmac.key"
url_list=$(printf '"%s", ' "${urls[@]}")
for i in $(seq 1 "$agents"); do
  id=$(printf 'node-%04d' "$i")
  cat >"$work/agents/$id.yaml" <<EOF
logging:
  format: logfmt
nats:
  mode: external
  urls: [${url_list%, }]
  clustername: $cluster
  maxreconnects: -1
  jetstream:
    storedir: $work/agents/js
agent:
  id: $id
  heartbeatinterval: 10s
security:
  hmacsecret: "$(cat "$work/hmac.key")"
  principalallowlist: [fleet-operator]
  commandallowglobs: [/bin/true, uname]
EOF
done

python3 "$here/watch.py" "$work/connections.txt" n1="$(mon n1)" n2="$(mon n2)" n3="$(mon n3)" &
watch_pid=$!

# wait_ready FILE PID: until the driver in the background prints "ready".
wait_ready() {
  for _ in $(seq 300); do
    grep -q ready "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  log "driver did not get ready: $(cat "$1")"
  return 1
}

"$driver" heartbeats --server "${urls[0]}" --cluster "$cluster" --agents "$agents" --timeout 600 \
  --out "$work/start-heartbeats.txt" >"$work/start-driver.txt" &
hb_pid=$!
wait_ready "$work/start-driver.txt" "$hb_pid"
log "starting $agents agents"
start_ns=$(now_ns)
cd "$work/agents"
for ((i = 1; i <= agents; i++)); do
  printf -v id 'node-%04d' "$i"
  "$agent_bin" --config "$id.yaml" >"$work/logs/$id.log" 2>&1 &
  agent_pids+=($!)
done
cd "$root"
launched_ns=$(now_ns)
printf '%s\n' "${agent_pids[@]}" >"$work/agent-pids.txt"
hb_rc=0
wait "$hb_pid" || hb_rc=$?
hb_pid=""
up_ns=$(now_ns)
cat "$work/start-driver.txt" >&2
((hb_rc == 0)) || { log "not every agent sent a heartbeat"; exit 1; }
log "fleet up in $(((up_ns - start_ns) / 1000000)) ms"

# --- fan-outs --------------------------------------------------------------
fanout() {  # NAME SERVER PROGRAM ARGS...
  local name=$1 server=$2
  shift 2
  local rc=0
  "$driver" fanout --server "$server" --cluster "$cluster" --agents "$agents" --secret-file "$work/hmac.key" \
    --wait 120 --out "$work/fanout-$name.txt" -- "$@" >"$work/fanout-$name.summary" || rc=$?
  log "fan-out $name ($*): $(cat "$work/fanout-$name.summary")"
  return $rc
}
failed=0
for k in 1 2 3 4 5; do fanout "uname$k" "${urls[0]}" uname -n || failed=1; done
fanout true "${urls[0]}" /bin/true || failed=1

# --- node loss -------------------------------------------------------------
victim="" most=-1
declare -A before=()
for n in "${nodes[@]}"; do
  c=$(curl -fs "$(mon "$n")/varz" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])')
  before[$n]=$c
  ((c > most)) && { most=$c; victim=$n; }
done
survivors=()
for n in "${nodes[@]}"; do [[ $n == "$victim" ]] || survivors+=("$n"); done
log "connections before the loss: n1=${before[n1]} n2=${before[n2]} n3=${before[n3]}; killing $victim"
"$driver" heartbeats --server "nats://127.0.0.1:${client_port[${survivors[0]}]}" --cluster "$cluster" \
  --agents "$agents" --timeout 300 --out "$work/after-heartbeats.txt" >"$work/after-driver.txt" &
hb_pid=$!
wait_ready "$work/after-driver.txt" "$hb_pid"
kill_ns=$(now_ns)
kill -KILL "${node_pid[$victim]}"
wait "${node_pid[$victim]}" 2>/dev/null || true
unset "node_pid[$victim]"
hb_rc=0
wait "$hb_pid" || hb_rc=$?
hb_pid=""
cat "$work/after-driver.txt" >&2
((hb_rc == 0)) || failed=1
fanout after "nats://127.0.0.1:${client_port[${survivors[1]}]}" uname -n || failed=1
stop_pids TERM "$watch_pid"
watch_pid=""

# --- idle minute -----------------------------------------------------------
log "sampling $idle_seconds idle seconds"
idle_args=()
for n in "${survivors[@]}"; do idle_args+=("$n=${node_pid[$n]},$(mon "$n")"); done
python3 "$here/idle.py" "$work/idle.json" "$idle_seconds" "$work/agent-pids.txt" "${idle_args[@]}"

# --- report ----------------------------------------------------------------
# The agents' warnings and errors, counted by message and error.
cat "$work"/logs/*.log | grep -ai 'level=warn\|level=error' |
  sed -E 's/^time=[^ ]* //; s/ (agent_id|correlation_id|subject|active)=("[^"]*"|[^ ]*)//g; s/[0-9a-f]{8}-[0-9a-f-]{27}/<id>/g' |
  sort | uniq -c | sort -rn >"$work/agent-warnings.txt" || true
# When each agent of the lost node says it is connected again.
cat "$work"/logs/*.log | grep -a 'msg="nats endpoint reconnected"' | sed 's/^time=\([^ ]*\) .*/\1/' \
  >"$out/reconnects.txt" || true
for n in "${nodes[@]}"; do cp "$work/$n/nats.log" "$out/nats-$n.log"; done
cp "$work"/fanout-*.txt "$work"/*-heartbeats.txt "$work/connections.txt" "$work/idle.json" \
  "$work/agent-warnings.txt" "$out/"
python3 "$here/report.py" "$out" "$agents" "$start_ns" "$launched_ns" "$up_ns" "$kill_ns" "$victim" \
  "n1=${before[n1]} n2=${before[n2]} n3=${before[n3]}" | tee "$out/table.txt"
exit $failed
