#!/usr/bin/env bash
# Live output on loopback:
#   - throughput: a command printing BYTES (default 200 MiB) with its output
#     streamed to ombrix-cmd --follow, against the floor of the same bytes
#     published in 32 KiB messages by a bare C program (bench/bare_publisher)
#     and received on a second connection;
#   - the daemon's resident memory before and at its peak (VmHWM) while it
#     streams: the output must not be buffered;
#   - what was lost: pieces the daemon dropped (the broker slower than the
#     output) and pieces ombrix-cmd did not receive;
#   - first-piece latency: a command printing the time, against the time
#     ombrix-cmd prints that line, over SAMPLES runs (median and maximum).
#
#   bench/live_output.sh [BUILD-DIR] [BYTES] [SAMPLES]
#
# BUILD-DIR (default build) must be configured with -DOMBRIX_BENCH=ON and hold
# ombrix-agent, ombrix-cmd and bench/bare_publisher.
set -euo pipefail

build=${1:-build}
bytes=${2:-209715200}
samples=${3:-20}
agent=$build/ombrix-agent
cmd=$build/ombrix-cmd
floor=$build/bench/bare_publisher
for f in "$agent" "$cmd" "$floor"; do
  [[ -x $f ]] || { echo "live_output: $f is missing; build with -DOMBRIX_BENCH=ON" >&2; exit 1; }
done
source "$(dirname "$0")/../scripts/lib/local-broker.sh"
local_run_begin live_output
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
echo "$key" >"$dir/key.hex"
start_broker

cat >"$dir/agent.yaml" <<EOF2
nats:
  mode: external
  urls: ["$url"]
  clustername: bench
  jetstream:
    enabled: false
events:
  enabled: false
agent:
  id: bench-node
security:
  hmacsecret: $key
  principalallowlist: [bench]
  commandallowglobs: ["/bin/*", "/usr/bin/*"]
EOF2
"$agent" --config "$dir/agent.yaml" >"$dir/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
wait_for "$dir/agent.log" "agent: started" "$agent_pid"
run_cmd() {
  "$cmd" --server "$url" --cluster bench --principal bench --secret-file "$dir/key.hex" --agent bench-node "$@"
}
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mechanism: $(grep -o '"mechanism":"[^"]*"' "$dir/agent.log" | head -1)"
rss_before=$(kib "$agent_pid" VmRSS)
start=$(date +%s.%N)
run_cmd --follow --wait 600 -- /usr/bin/head -c "$bytes" /dev/zero >"$dir/out" 2>"$dir/err" || true
end=$(date +%s.%N)
received=$(stat -c %s "$dir/out")
hwm=$(kib "$agent_pid" VmHWM)
dropped=$(grep -o 'dropped [0-9]* pieces ([0-9]* bytes)' "$dir/err" | head -1 || true)
missing=$(grep -o 'live output: [0-9]* pieces missing' "$dir/err" | awk '{s += $3} END {print s + 0}')
awk -v b="$bytes" -v r="$received" -v s="$start" -v e="$end" 'BEGIN {
  printf "daemon: %d bytes printed, %d bytes shown by ombrix-cmd --follow in %.3f s: %.1f MiB/s (shown), %.1f MiB/s (printed)\n",
    b, r, e - s, r / (e - s) / 1048576, b / (e - s) / 1048576 }'
echo "daemon: ${dropped:-dropped nothing}; pieces missing at ombrix-cmd: $missing"
echo "daemon RSS: $rss_before KiB before, peak $hwm KiB (VmHWM) after streaming"
echo "daemon slow-consumer records: $(grep -c '"msg":"nats: slow consumer' "$dir/agent.log" || true)"
"$floor" "$url" bench.floor "$bytes" 32768

latencies=()
for _ in $(seq "$samples"); do
  line=$(run_cmd --follow -- /bin/sh -c 'date +%s.%N; sleep 0.3' 2>/dev/null |
    { read -r printed; now=$(date +%s.%N); echo "$printed $now"; cat >/dev/null; })
  latencies+=("$(awk '{printf "%.1f", ($2 - $1) * 1000}' <<<"$line")")
done
printf '%s\n' "${latencies[@]}" | sort -n | awk '{v[NR] = $1} END {
  printf "first-piece latency over %d runs: median %.1f ms, max %.1f ms\n", NR, v[int((NR + 1) / 2)], v[NR] }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
