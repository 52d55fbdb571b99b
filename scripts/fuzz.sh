#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan+UBSan) and runs each for
# SECONDS (default 60), as many at once as there are cores.
#
#   scripts/fuzz.sh [SECONDS]
#
# Each target starts from its seed corpus in fuzz/corpus/<name> (the target's
# name without "_fuzz") copied to build-fuzz/corpus/, where new inputs it finds
# are kept between runs. Crashes are written to build-fuzz/findings/<target>/.
# Prints one line per target with its executions; exits 1 if any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_dir="build-fuzz"
jobs="${OMBRIX_JOBS:-$(nproc)}"

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_FUZZ=ON -DOMBRIX_TESTS=OFF \
  -DOMBRIX_SANITIZE=address,undefined >/dev/null
cmake --build "$build_dir" -j "$jobs"

mapfile -t targets < <(find "$build_dir/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi

run_one() {
  local target="$1" seed="fuzz/corpus/${1%_fuzz}"
  local corpus="$build_dir/corpus/${1%_fuzz}" findings="$build_dir/findings/$1"
  mkdir -p "$corpus" "$findings"
  [ -d "$seed" ] && cp -rn "$seed/." "$corpus/"
  local log="$build_dir/findings/$1.log"
  if "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    local runs
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
    echo "fuzz: $target: ok, $runs executions in ${seconds}s"
  else
    echo "fuzz: $target: FAILED (see $log and $findings/)"
    return 1
  fi
}

results="$build_dir/findings/results.txt"
mkdir -p "$build_dir/findings"
: >"$results"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" >>"$results" &
done
wait
cat "$results"
! grep -q FAILED "$results"
