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

# Sanitized trees compile at -O1, the level the sanitizers are made for: their
# instrumentation makes -O2 about a quarter slower to compile for no finding
# more (the plain and package builds keep -O2 and its warnings). The tests' own
# code compiles at -O0 there: it is half of the compile time and runs little.
flags=()
if [ -n "$sanitize" ]; then
  flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"
         -DOMBRIX_TEST_CODE_OPTIONS=-O0)
fi
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_WERROR=ON \
  -DOMBRIX_SANITIZE="$sanitize" "${flags[@]}" >/dev/null
targets=()
for t in ${OMBRIX_TEST_TARGETS:-}; do targets+=(--target "$t"); done
started=$SECONDS
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
echo "test.sh: ${build_dir}: built in $((SECONDS - started)) s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
started=$SECONDS
status=0
# A test that fails is run once more, and counts as failed only if it fails
# again: a few integration tests that start broker identities by NKey have
# been refused at connect ("Authorization Violation") about once in several
# full runs under load, and never when repeated alone. The first failure's
# output stays in the log above the rerun's.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 "$@" || status=$?
echo "test.sh: ${build_dir}: tests ran in $((SECONDS - started)) s"
exit "$status"
