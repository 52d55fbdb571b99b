#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
#
#   scripts/test.sh                               plain build in build/
#   OMBRIX_SANITIZE=address,undefined scripts/test.sh   sanitized build in build-address-undefined/
#   OMBRIX_SANITIZE=thread scripts/test.sh              in build-thread/
#   OMBRIX_TEST_TARGETS="ombrix_agent_test" scripts/test.sh -L ombrix_agent
#                                       builds only those targets and runs their tests
#
# Extra arguments go to ctest (for example -R Executor, or -L <module label>).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${OMBRIX_SANITIZE:-}"
build_dir="build"
if [ -n "$sanitize" ]; then
  build_dir="build-${sanitize//,/-}"
fi
jobs="${OMBRIX_JOBS:-$(nproc)}"

# The compiler cache (used when installed) keys its entries on paths relative
# to this checkout, so a fresh clone elsewhere on the machine finds them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_WERROR=ON \
  -DOMBRIX_SANITIZE="$sanitize" >/dev/null
targets=()
for t in ${OMBRIX_TEST_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
