#!/usr/bin/env bash
# Fails when a layer includes a header of a layer above it. Top to bottom:
# app, then server and client (side by side), ui, chat, net.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([app]=4 [server]=3 [client]=3 [ui]=2 [chat]=1 [net]=0)
failures=0
for layer in "${!rank[@]}"; do
    while IFS=: read -r file line include; do
        target=${include#*\"}
        target=${target%%/*}
        [ -n "${rank[$target]+set}" ] || continue
        if [ "${rank[$target]}" -gt "${rank[$layer]}" ] ||
            { [ "${rank[$target]}" -eq "${rank[$layer]}" ] && [ "$target" != "$layer" ]; }; then
            echo "$file:$line: $layer/ must not include $target/: ${include#*#include }"
            failures=$((failures + 1))
        fi
    done < <(grep -Hn '^#include "' "$layer"/*.h "$layer"/*.cpp 2>/dev/null || true)
done
# The chat knows sockets only through their interface: of net/ it may include only the seam. The
# server's announcement, which needs Avahi, is a library of its own.
seam='^net/(socket|socket_error|socket_events|shared_slice|peer_host|wire_decoder)\.h$'
while IFS=: read -r file line include; do
    target=${include#*\"}
    target=${target%\"*}
    if ! [[ $target =~ $seam ]]; then
        echo "$file:$line: chat/ must know net/ only through the socket interface: $target"
        failures=$((failures + 1))
    fi
done < <(grep -Hn '^#include "net/' chat/*.h chat/*.cpp | grep -v '^chat/server_announcement\.' || true)
[ "$failures" -eq 0 ] && echo "every include runs down the layers"
[ "$failures" -eq 0 ]
