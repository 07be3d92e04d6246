#!/usr/bin/env bash
# Installs what is missing, builds everything warning-free and runs the whole test suite (the
# long soak tests included), then builds and runs it once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; between the two it fuzzes the server, the client and the client's
# box for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)

# Every tracked source is formatted as .clang-format says; any that is not fails the run.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_WERROR=ON
cmake --build build-test -j "$jobs"
# Each test runs once: one that fails only sometimes is a fault to mend, not to retry. The LAN
# cases mostly wait for a dead peer's timeout, so they run side by side whatever the cores.
ctest --test-dir build-test --output-on-failure -j "$jobs" -LE lan
ctest --test-dir build-test --output-on-failure -j 10 -L lan

fuzz/run.sh 60

# The soak tests measure load for minutes; under the sanitizers they would measure those.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMOOR_WERROR=ON \
    -DQUILLMOOR_SANITIZE=ON -DQUILLMOOR_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -LE 'soak|lan'
ctest --test-dir build-sanitize --output-on-failure -j 10 -L lan
