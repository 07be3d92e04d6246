#!/usr/bin/env bash
# Builds the receive-path fuzz target with clang, apart from the main g++ build, and runs it for
# SECONDS (default 60) on a copy of the seed corpus, so the seeds kept in the repository stay
# small. Exits non-zero on a crash or a property that does not hold; the input that did it is
# saved in the build directory as crash-*.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=${QUILLMOOR_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target fuzz_receive_path

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/* "$corpus"/
# Qt's font and glyph caches grow with every character not seen before, so a leak check after
# each input would stop the run over and over for nothing; leaks are checked once, at the end.
QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
    "$build"/fuzz/fuzz_receive_path -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -detect_leaks=0 -artifact_prefix="$build"/ "$corpus"
