#!/usr/bin/env bash
# The main job, end to end. The daemon's command loop is still being built:
# for now this installs what is missing, builds the agent and prints its
# version, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrix-agent
echo
./build/ombrix-agent --version
echo
echo "The daemon cannot run commands yet; this demo only builds it and shows its version."
