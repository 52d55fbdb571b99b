#!/usr/bin/env bash
# ombrix-cmd --all while heartbeats flood the subject it listens to: the
# client ends its heartbeat subscription while the client library is still
# delivering to it, on every run. Runs it RUNS times under RATE heartbeats a
# second (from IDS made-up ids, beside one real agent) and counts the runs
# that died of a signal.
#
#   scripts/cmd-flood.sh [BUILD-DIR] [RUNS] [RATE] [IDS]
#
# BUILD-DIR (default build) holds ombrix-agent and ombrix-cmd; RUNS 100,
# RATE 20000, IDS 20. Needs nats-server and python3 (the flooder speaks the
# broker's text protocol). Prints one line per run that did not end well,
# then "runs: N, crashed: C, real agent answered: A, heartbeats a second: R"
# and exits 1 when a run crashed or the real agent was not reached every time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-100}
rate=${3:-20000}
ids=${4:-20}
agent=$build/ombrix-agent
cmd=$build/ombrix-cmd
for f in "$agent" "$cmd"; do
  [[ -x $f ]] || { echo "cmd-flood: $f is missing" >&2; exit 1; }
done

source scripts/lib/local-broker.sh
local_run_begin cmd-flood
start_broker

cat >"$dir/agent.yaml" <<YAML
nats:
  mode: external
  urls: [$url]
  clustername: flood
  jetstream: {enabled: false}
events: {enabled: false}
agent:
  id: real-01
  heartbeatinterval: 200ms
security:
  defaultpolicy: allow
YAML
"$agent" --config "$dir/agent.yaml" >"$dir/agent.log" 2>&1 &
pids+=($!)
wait_for "$dir/agent.log" "agent: started" $!

# The flooder: pre-built heartbeat envelopes of made-up ids, sent in batches
# every 10 ms; the broker's PINGs are answered.
python3 - "$port" "$rate" "$ids" >"$dir/flood.log" 2>&1 <<'PY' &
import json, select, socket, sys, time
port, rate, ids = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
msgs = []
for i in range(ids):
    env = {"message_id": "flood-%d" % i, "priority": "normal", "cluster_prefix": "ombrix.flood",
           "payload": {"agent_id": "forged-%d" % i, "ts": "2026-01-02T03:04:05Z", "cpu_percent": 1, "mem_percent": 1}}
    body = json.dumps(env, separators=(",", ":")).encode()
    msgs.append(b"PUB ombrix.flood.agent.heartbeat %d\r\n%s\r\n" % (len(body), body))
per_tick = max(1, rate // 100)
batch = b"".join(msgs[i % ids] for i in range(per_tick))
print("flooding", flush=True)
start = next_tick = time.monotonic()
sent = 0
while True:
    s.sendall(batch)
    sent += per_tick
    if sent % (per_tick * 100) == 0:
        print("rate %d" % (sent / (time.monotonic() - start)), flush=True)
    if select.select([s], [], [], 0)[0]:
        if b"PING" in s.recv(65536):
            s.sendall(b"PONG\r\n")
    next_tick += 0.01
    time.sleep(max(0.0, next_tick - time.monotonic()))
PY
pids+=($!)
wait_for "$dir/flood.log" "flooding" $!

crashed=0
answered=0
for i in $(seq "$runs"); do
  set +e
  "$cmd" --server "$url" --cluster flood --all --listen 0.5 --wait 1 --json -- true >"$dir/out" 2>"$dir/err"
  status=$?
  set -e
  if ((status > 128)); then
    crashed=$((crashed + 1))
    echo "run $i: ended by signal $((status - 128))" >&2
    tail -3 "$dir/err" >&2
  fi
  if grep -q '^{"agent_id":"real-01","exit_status":0,"response"' "$dir/out"; then
    answered=$((answered + 1))
  else
    echo "run $i: no answer of the real agent" >&2
  fi
done
echo "runs: $runs, crashed: $crashed, real agent answered: $answered, heartbeats a second: $(grep '^rate' "$dir/flood.log" | tail -1 | cut -d' ' -f2)"
((crashed == 0 && answered == runs))
