#!/usr/bin/env bash
# Builds the fuzz targets with clang, apart from the main g++ build, and runs them one after the
# other for SECONDS (default 60) in all, two thirds of it on the chat server, each on a copy of
# its seed corpus, so the seeds kept in the repository stay small. Exits non-zero on a crash or
# a property that does not hold; the input that did it is saved in the build directory as
# crash-*.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=${QUILLMOOR_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target fuzz_chat_server fuzz_newest_first_box

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
server_seconds=$((seconds * 2 / 3))
box_seconds=$((seconds - server_seconds))

# The server's peers and connections are closed and checked after each input, so leaks are
# looked for after each one too.
mkdir "$work/chat_server"
cp fuzz/corpus/chat_server/* "$work/chat_server"/
# At most 1024 bytes an input, so no first arrival reaches the 1024 characters a handle is cut at
# and every byte sent can be found in the transcript.
"$build"/fuzz/fuzz_chat_server -max_total_time="$server_seconds" -print_final_stats=1 \
    -max_len=1024 -timeout=30 -artifact_prefix="$build"/ "$work/chat_server"

# Qt's font and glyph caches grow with every character not seen before, so a leak check after
# each input would stop the run over and over for nothing; leaks are checked once, at the end.
mkdir "$work/box"
cp fuzz/corpus/box/* "$work/box"/
QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
    "$build"/fuzz/fuzz_newest_first_box -max_total_time="$box_seconds" -print_final_stats=1 \
    -timeout=30 -detect_leaks=0 -artifact_prefix="$build"/ "$work/box"
