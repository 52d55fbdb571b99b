#!/usr/bin/env bash
# The main job end to end on this machine: a NATS broker on loopback, one
# agent joined to it, one signed command run through the agent and answered.
# The agent then stays in the foreground with its log until Ctrl-C; everything
# the demo made is removed on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrix-agent ombrix-cmd

work=$(mktemp -d -t ombrix-demo.XXXXXX)
nats_pid="" agent_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$nats_pid" ] && kill -TERM "$nats_pid" 2>/dev/null && wait "$nats_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A broker on a free loopback port, with JetStream in a temporary store.
# In its own session, so that Ctrl-C reaches the agent but not the broker.
setsid nats-server -a 127.0.0.1 -p -1 -js -sd "$work/jetstream" >"$work/nats.log" 2>&1 &
nats_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/nats.log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: nats-server did not start:"; cat "$work/nats.log"; exit 1; }
url="nats://127.0.0.1:$port"

# A fresh signing key, readable by this user only.
umask 077
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/hmac.key"
cat >"$work/agent.yaml" <<YAML
logging:
  format: text
nats:
  mode: external
  urls: ["$url"]
  clustername: demo
agent:
  id: demo-node
  heartbeatinterval: 10s
  metadatainterval: 30s
  labels:
    role: demo
security:
  hmacsecret: "$(cat "$work/hmac.key")"
  principalallowlist: [demo-operator]
  commandallowglobs: [uname, uptime, hostname, date, id, df, /bin/echo, /usr/bin/echo]
YAML

echo "== broker: $url (cluster demo)"
echo "== agent log:"
./build/ombrix-agent --config "$work/agent.yaml" &
agent_pid=$!

# Wait until the agent listens for commands, then run one.
for _ in $(seq 100); do
  if ./build/ombrix-cmd --server "$url" --cluster demo --agent demo-node --principal demo-operator \
       --secret-file "$work/hmac.key" --wait 0.3 -- /bin/echo ready >/dev/null 2>&1; then
    break
  fi
done
echo
echo "== ombrix-cmd --agent demo-node -- uname -a"
./build/ombrix-cmd --server "$url" --cluster demo --agent demo-node --principal demo-operator \
  --secret-file "$work/hmac.key" -- uname -a && rc=0 || rc=$?
echo "== exit status $rc"
echo "== and a command the policy refuses (exit status 125):"
./build/ombrix-cmd --server "$url" --cluster demo --agent demo-node --principal demo-operator \
  --secret-file "$work/hmac.key" -- rm -rf /tmp/nothing && rc=0 || rc=$?
echo "== exit status $rc"
echo
echo "The agent keeps running and sends heartbeats every 10 s. Press Ctrl-C to stop."
wait "$agent_pid" || true
agent_pid=""
