#!/usr/bin/env bash
# Writes the daemon's function order (cmake/daemon-functions.order): the
# functions a running daemon executes, so that the linker lays them out
# together at the start of the binary's code and an idle daemon keeps only
# those pages resident rather than pages all over its text.
#
#   scripts/order-functions.sh [BUILD-DIR] [IDLE-SECONDS]
#
# BUILD-DIR (default build-rel) holds ombrix-agent and ombrix-cmd,
# configured with -DOMBRIX_STATIC_RUNTIME=ON (the configuration that uses the
# order). The daemon runs under valgrind's call-graph tool against a local
# broker with JetStream: it starts with a few common configuration shapes,
# then runs IDLE-SECONDS (default 40) of idle work with short heartbeat,
# metadata and clean-up intervals, then a few commands (accepted, rejected
# and failing). The file lists the functions of start and idle work
# first, then those only the commands ran, each part busiest first.
# Names the linker no longer finds are skipped, so a stale order costs memory,
# never correctness; run this again after larger changes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
idle=${2:-40}
agent=$build/ombrix-agent
cmd=$build/ombrix-cmd
out=cmake/daemon-functions.order
for f in "$agent" "$cmd"; do
  [[ -x $f ]] || { echo "order-functions: $f is missing" >&2; exit 1; }
done
for p in valgrind callgrind_control nats-server; do
  command -v "$p" >/dev/null || { echo "order-functions: $p is not installed" >&2; exit 1; }
done

source scripts/lib/local-broker.sh
local_run_begin order-functions
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
echo "$key" >"$dir/key"
start_broker -js -sd "$dir/js"

# Start-up differs with the configuration: a few common shapes each start
# the daemon once, so that what loading them runs belongs to the first part.
cat >"$dir/minimal.yaml" <<EOF
nats:
  mode: external
  urls: ["$url"]
  clustername: order
  jetstream:
    enabled: false
events:
  enabled: false
agent:
  id: order-node
security:
  hmacsecret: $key
  commandallowglobs: ["/bin/*"]
EOF
cat >"$dir/installed.yaml" <<EOF
mode: development
agent:
    id: order-node
nats:
    mode: external
    urls:
        - "$url"
    clustername: order
security:
    defaultpolicy: allow
EOF
cat >"$dir/full.yaml" <<EOF
mode: development
logging:
  level: debug
  format: text
nats:
  mode: external
  urls:
    - $url
    - nats://127.0.0.1:1
  clustername: order
  maxreconnects: -1
  reconnectwait: 2s
  reconnectjitter: 0.5
  dedup:
    persubjectoverrides:
      - prefix: ombrix.order.cmd
        windowduration: 1m
agent:
  id: order-node
  labels:
    zone: "eu-1"
    rack: 7
security:
  hmacsecret: "$key"
  defaultpolicy: deny
  commandallowglobs: [/usr/bin/*, /bin/*]
  commanddenyglobs: [/bin/rm]
  maxargsbytes: 0x1000
  replaywindow: 5m
EOF
# The long run: short intervals, so every periodic task runs several times.
cat >"$dir/agent.yaml" <<EOF
nats:
  mode: external
  urls: ["$url"]
  clustername: order
  dedup:
    cleanupinterval: 2s
agent:
  id: order-node
  heartbeatinterval: 2s
  metadatainterval: 3s
security:
  hmacsecret: $key
  commandallowglobs: ["/bin/*", "/usr/bin/*"]
EOF

# Starts the daemon under the call-graph tool: profile $1, configuration $2.
profile() {
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$1" \
    "$agent" --config "$2" >"$1.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  wait_for "$1.log" "agent: started" "$agent_pid" 60
}
for shape in minimal installed full; do
  profile "$dir/start-$shape.out" "$dir/$shape.yaml"
  sleep 3
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
done

profile "$dir/cg.out" "$dir/agent.yaml"
sleep "$idle"
callgrind_control --dump=idle "$agent_pid" >/dev/null 2>&1
callgrind_control --zero "$agent_pid" >/dev/null 2>&1

run() { "$cmd" --server "$url" --cluster order --agent order-node --secret-file "$dir/key" --wait 60 "$@" >/dev/null 2>&1 || true; }
run -- /bin/true
run --timeout 5 -- /bin/echo hello
run -- /usr/bin/env
run -- /bin/sh -c 'exit 3'
run -- /sbin/nologin
run -- /bin/does-not-exist
"$cmd" --server "$url" --cluster order --agent order-node --wait 30 -- /bin/true >/dev/null 2>&1 || true
sleep 2
kill -TERM "$agent_pid"
wait "$agent_pid" || true

python3 - "$dir" "$agent" "$out" <<'EOF'
# Reads the call-graph tool's dumps (compressed names: "fn=(id) name" once,
# "fn=(id)" after) and keeps the functions of the daemon's own binary.
import os, re, sys
d, binary, out = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
name_line = re.compile(r'^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$')

def functions(path):
    objects, names, cost = {}, {}, {}
    fn = None
    ob = None
    skip_next = False
    for line in open(path):
        line = line.rstrip('\n')
        m = name_line.match(line)
        if m:
            kind, ident, name = m.group(1), int(m.group(2)), m.group(3)
            if kind in ('ob', 'cob'):
                if name:
                    objects[ident] = name
                if kind == 'ob':
                    ob = ident
            else:
                if name:
                    names[ident] = re.sub(r"'\d+$", '', name)  # recursion level
                if kind == 'fn':
                    fn = ident
                    if os.path.realpath(objects.get(ob, '')) == binary:
                        cost.setdefault(fn, 0)
                    else:
                        fn = None
            continue
        if line.startswith('calls='):
            skip_next = True  # the next cost line is the call's inclusive cost
            continue
        if line[:1].isdigit() or line[:1] in '+-*':
            if skip_next:
                skip_next = False
            elif fn is not None:
                parts = line.split()
                if len(parts) >= 2:
                    cost[fn] += int(parts[1])
    merged = {}
    for i, c in cost.items():
        if i in names and not names[i].startswith('0x'):  # no symbol
            merged[names[i]] = merged.get(names[i], 0) + c
    return merged

idle = [f for f in os.listdir(d)
        if (f.startswith('cg.out.') or f.startswith('start-')) and not f.endswith('.log')]
first = {}
for f in idle:
    for name, c in functions(os.path.join(d, f)).items():
        first[name] = first.get(name, 0) + c
second = functions(os.path.join(d, 'cg.out'))
order = sorted(first, key=lambda n: (-first[n], n))
order += sorted((n for n in second if n not in first), key=lambda n: (-second[n], n))
with open(out, 'w') as f:
    f.write('\n'.join(order) + '\n')
print(f'order-functions: {out}: {len(first)} functions of start and idle work, '
      f'{len(order) - len(first)} more for commands')
EOF
