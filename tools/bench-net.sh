#!/usr/bin/env bash
# Builds the network benchmarks (Release) and runs them: the socket adapter against Qt's sockets,
# then the chat server under load from a separate client process. Loopback only; each run stops
# by itself within a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-benchnet}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_socket_adapter bench_server_load bench_load_clients
timeout 300 "$build/bench/bench_socket_adapter"
echo
QT_QPA_PLATFORM=offscreen timeout 300 "$build/bench/bench_server_load" "$@"
