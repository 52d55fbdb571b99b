# Sourced by the scripts that run a broker and our programs on loopback and
# measure them (bench/side_by_side.sh, scripts/order-functions.sh,
# scripts/cmd-flood.sh):
#
#   source scripts/lib/local-broker.sh
#   local_run_begin NAME          scratch directory $dir; what is started and
#                                 added to $pids is stopped at exit, $dir removed
#   start_broker [ARG...]         nats-server on a free loopback port: $port, $url
#   wait_for FILE TEXT PID [SECONDS]

local_run_begin() {
  local_run_name=$1
  dir=$(mktemp -d -t "ombrix-$1.XXXXXX")
  pids=()
  trap local_run_end EXIT
}

local_run_end() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}

# Waits (30 s unless SECONDS) for TEXT to appear in FILE, the log of PID;
# gives up at once when PID has ended.
wait_for() {
  local file=$1 text=$2 pid=$3 seconds=${4:-30}
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$local_run_name: no \"$text\" in $file:" >&2
  cat "$file" >&2
  return 1
}

start_broker() {
  # A port nothing listens on: connecting to it is refused at once.
  port=$((20000 + $$ % 20000))
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  url=nats://127.0.0.1:$port
  "$(command -v nats-server || echo /usr/sbin/nats-server)" -a 127.0.0.1 -p "$port" "$@" >"$dir/nats.log" 2>&1 &
  pids+=($!)
  wait_for "$dir/nats.log" "Server is ready" $!
}
