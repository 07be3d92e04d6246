#!/usr/bin/env bash
# Builds the fuzz targets with clang, apart from the main g++ build, and runs them one after the
# other for SECONDS (default 60) in all: a quarter each on the chat server and the chat client
# over the in-memory sockets, a sixth on the chat server over the real adapter with loopback
# peers, a sixth on a server's TLS session in memory, and the rest on the client's box, each on a
# copy of its seed corpus, so the seeds kept in the repository stay small. Exits non-zero on a
# crash or a property that does not hold; the input that did it is saved in the build directory
# as crash-*.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=${QUILLMOOR_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target fuzz_chat_server fuzz_chat_server_loopback \
    fuzz_chat_client fuzz_newest_first_box fuzz_tls_session

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
server_seconds=$((seconds / 4))
client_seconds=$((seconds / 4))
loopback_seconds=$((seconds / 6))
tls_seconds=$((seconds / 6))
box_seconds=$((seconds - server_seconds - client_seconds - loopback_seconds - tls_seconds))

# Runs one target on a copy of its seeds: fuzz NAME CORPUS SECONDS [OPTIONS...]
fuzz() {
    local name=$1 corpus=$2 time=$3
    shift 3
    mkdir "$work/$name"
    cp "fuzz/corpus/$corpus"/* "$work/$name"/
    "$build/fuzz/$name" -max_total_time="$time" -print_final_stats=1 -timeout=30 \
        -artifact_prefix="$build"/ "$@" "$work/$name"
}

# The server's peers and connections are closed and checked after each input, so that nothing an
# input made outlives it and leaks are looked for after each one too: libFuzzer counts what an
# input allocates and frees, runs one that kept more than it freed once more, and if that keeps
# more again has LeakSanitizer look.
# At most 1024 bytes an input, so no first arrival reaches the 1024 characters a handle is cut at
# and every byte sent can be found in the transcript.
fuzz fuzz_chat_server chat_server "$server_seconds" -max_len=1024
fuzz fuzz_chat_server_loopback chat_server "$loopback_seconds" -max_len=1024
fuzz fuzz_chat_client chat_client "$client_seconds"
# Each input is a session of its own, ended with it, so leaks are looked for after each one as
# above. The seeds are written by make_tls_session_seeds.
fuzz fuzz_tls_session tls_session "$tls_seconds" -max_len=4096

# Qt's font and glyph caches grow with every character not seen before, so a leak check after
# each input would stop the run over and over for nothing; leaks are checked once, at the end.
QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
    fuzz fuzz_newest_first_box box "$box_seconds" -detect_leaks=0
