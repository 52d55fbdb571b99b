#!/usr/bin/env bash
# The daemon side by side with its physical floor and with bare C programs,
# in one run on loopback:
#   - the command round trip of a signed /bin/true against the floor (a
#     request/reply echo through the broker + a bare spawn of /bin/true with
#     both pipes read to their end) and against a bare C responder that only
#     spawns /bin/true and replies, measured in interleaved rounds
#     (bench/side_by_side.cc);
#   - the same command in the second signed form, signed with an operator's
#     Ed25519 key the daemon trusts and with the shared HMAC key, against the
#     first form signed with the shared key, in the same rounds
#     (SIDE_BY_SIDE_V2=0 leaves them out, for a daemon that predates the
#     second form);
#   - with SIDE_BY_SIDE_BASELINE=<another ombrix-agent binary>, the same
#     command to that daemon too (started beside the measured one, as
#     "bench-base"), in the same rounds: agent/base compares two builds;
#   - the idle resident memory of the daemon against a bare client of the
#     same library, both IDLE seconds after their start, by mapping.
#
#   bench/side_by_side.sh [BUILD-DIR] [ROUNDS] [SAMPLES-PER-ROUND] [IDLE-SECONDS]
#
# BUILD-DIR (default build) must be configured with -DOMBRIX_BENCH=ON and hold
# ombrix-agent, ombrix-cmd, bench/side_by_side and bench/bare_responder; use a
# Release or RelWithDebInfo build. JetStream is off on both sides: the broker's store is
# not what is compared.
set -euo pipefail

build=${1:-build}
rounds=${2:-5}
samples=${3:-200}
idle=${4:-30}
agent=${SIDE_BY_SIDE_AGENT:-$build/ombrix-agent}  # another daemon binary, measured with the same programs
v2=${SIDE_BY_SIDE_V2:-1}
baseline=${SIDE_BY_SIDE_BASELINE:-}
requester=$build/bench/side_by_side
bare=$build/bench/bare_responder
cmd=$build/ombrix-cmd
for f in "$agent" "$requester" "$bare" "$cmd"; do
  [[ -x $f ]] || { echo "side_by_side: $f is missing; build with -DOMBRIX_BENCH=ON" >&2; exit 1; }
done
source "$(dirname "$0")/../scripts/lib/local-broker.sh"
local_run_begin side_by_side
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
start_broker

cat >"$dir/agent.yaml" <<EOF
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
  commandallowglobs: ["/bin/*"]
EOF
ed25519_key=()
if [[ $v2 != 0 ]]; then
  # An operator key the daemon trusts beside the shared key (signedform v1 takes both forms).
  public=$("$cmd" keygen --out "$dir/bench.key" --key-id bench --principal bench | awk '/publickey:/ {print $2}')
  cat >>"$dir/agent.yaml" <<EOF
  trustedkeys:
    - {id: bench, principals: [bench], publickey: $public}
EOF
  ed25519_key=("$dir/bench.key")
fi

# The two processes whose idle memory is compared start together.
"$agent" --config "$dir/agent.yaml" >"$dir/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
"$bare" "$url" bench.idle idle >"$dir/idle.log" 2>&1 &
client_pid=$!
pids+=($client_pid)
wait_for "$dir/agent.log" "agent: started" "$agent_pid"
wait_for "$dir/idle.log" "ready" "$client_pid"
# The daemon's thread ids before and after the idle time: the latency probe
# (every 5 s) and the heartbeats must run on threads that already exist.
tasks() { ls "/proc/$1/task" | sort; }
tasks_before=$(tasks "$agent_pid")
sleep "$idle"
tasks_after=$(tasks "$agent_pid")
tasks_new=$(comm -13 <(echo "$tasks_before") <(echo "$tasks_after") | wc -l)

rss_kib() { awk '/^Rss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# Resident KiB by mapping (file name, [heap], [stack], [anon] ...), largest first.
by_mapping() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anon]" : $6; sub(".*/", "", name); next }
    /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%7d KiB  %s\n", rss[n], n }
  ' "/proc/$1/smaps" | sort -rn
}
agent_rss=$(rss_kib "$agent_pid")
client_rss=$(rss_kib "$client_pid")
agent_map=$(by_mapping "$agent_pid")
client_map=$(by_mapping "$client_pid")
agent_rollup=$(grep -E '^(Rss|Pss|Pss_Anon|Pss_File|Anonymous):' "/proc/$agent_pid/smaps_rollup" | tr -s ' ' | paste -sd ' ')
client_rollup=$(grep -E '^(Rss|Pss|Pss_Anon|Pss_File|Anonymous):' "/proc/$client_pid/smaps_rollup" | tr -s ' ' | paste -sd ' ')
kill -TERM "$client_pid"

"$bare" "$url" bench.echo echo >"$dir/echo.log" 2>&1 &
echo_pid=$!
pids+=($echo_pid)
"$bare" "$url" bench.spawn spawn >"$dir/spawn.log" 2>&1 &
spawn_pid=$!
pids+=($spawn_pid)
wait_for "$dir/echo.log" "ready" "$echo_pid"
wait_for "$dir/spawn.log" "ready" "$spawn_pid"

requester_args=("${ed25519_key[@]}")
if [[ -n $baseline ]]; then
  # The baseline reads only what every build understands: no operator key.
  sed -e 's/^  id: bench-node$/  id: bench-base/' -e '/^  trustedkeys:/,$d' "$dir/agent.yaml" >"$dir/base.yaml"
  "$baseline" --config "$dir/base.yaml" >"$dir/base.log" 2>&1 &
  base_pid=$!
  pids+=($base_pid)
  wait_for "$dir/base.log" "agent: started" "$base_pid"
  if [[ ${#ed25519_key[@]} -gt 0 ]]; then requester_args=("${ed25519_key[@]}" bench-base); else requester_args=(- bench-base); fi
fi
echo "load before the rounds: $(cut -d' ' -f1-3 /proc/loadavg)"
"$requester" "$url" "$key" "$rounds" "$samples" "${requester_args[@]}"
echo "load after the rounds:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo
awk -v a="$agent_rss" -v c="$client_rss" -v s="$idle" 'BEGIN {
  printf "idle RSS after %d s: daemon %.2f MiB, bare nats.c client %.2f MiB, ratio %.3f\n", s, a / 1024, c / 1024, a / c }'
echo "daemon threads: $(echo "$tasks_before" | wc -l) after its start, $(echo "$tasks_after" | wc -l) after $idle s idle, $tasks_new started in between"
echo "daemon rollup:            $agent_rollup"
echo "bare client rollup:       $client_rollup"
echo "daemon by mapping:"
echo "$agent_map"
echo "bare client by mapping:"
echo "$client_map"
echo "daemon RSS after the rounds: $(rss_kib "$agent_pid") KiB"
# How much of the function order the measured binary still contains: names it
# no longer has are laid out nowhere, so a low share means the order is
# stale and idle memory grows (scripts/order-functions.sh writes a new one).
order=$(dirname "$0")/../cmake/daemon-functions.order
if command -v nm >/dev/null && nm --defined-only "$agent" >/dev/null 2>&1; then
  found=$(comm -12 <(sort -u "$order") <(nm --defined-only "$agent" | awk '{print $3}' | sort -u) | wc -l)
  echo "function order: $found of $(sort -u "$order" | wc -l) names found in $agent"
else
  echo "function order: $agent has no symbol table to compare (stripped)"
fi
