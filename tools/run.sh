#!/usr/bin/env bash
# Installs what is missing, builds Quillmoor Chat and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_BENCHMARKS=OFF
cmake --build build --target quillmoor
exec build/quillmoor
