#!/usr/bin/env bash
# Runs tools/check-layers.sh on a small tree of its own, once as it is (every rule kept) and
# once for each fault below, put into a fresh copy: the check must pass the first and fail
# each fault with exactly the line given.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/tools/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

put() { # file, then its lines
    mkdir -p "$(dirname "$1")"
    printf '%s\n' "${@:2}" >"$1"
}
base=$work/base
(
    cd "$work" && mkdir base && cd base
    put net/CMakeLists.txt \
        'add_library(quillmoor_net STATIC socket.h socket_control.cpp socket_control.h uv_loop.h)' \
        '# A comment naming target_link_libraries(quillmoor_net PkgConfig::AVAHI_CLIENT) links nothing' \
        'target_link_libraries(quillmoor_net PUBLIC Qt6::Core PkgConfig::LIBUV)'
    put net/socket.h '#pragma once' '#include <QObject>'
    put net/socket_control.h '#pragma once' '#include "net/socket.h"'
    put net/socket_control.cpp '#include "net/socket_control.h"' '#include "net/uv_loop.h"'
    put net/uv_loop.h '#pragma once' '#include <uv.h>'
    put discovery/CMakeLists.txt 'add_library(quillmoor_discovery STATIC announcer.h)' \
        'target_link_libraries(quillmoor_discovery PUBLIC Qt6::Core PkgConfig::AVAHI_CLIENT)'
    put discovery/announcer.h '#pragma once' '#include "discovery/poll.h"'
    put discovery/poll.h '#pragma once' '#include <avahi-common/watch.h>'
    put chat/CMakeLists.txt 'add_library(quillmoor_chat STATIC chat.cpp chat.h)' \
        'target_link_libraries(quillmoor_chat' '    PUBLIC' '        Qt6::Core)' \
        'target_link_libraries(quillmoor_chat PRIVATE m)'
    put chat/chat.h '#pragma once' '#include "net/socket.h"'
    put chat/chat.cpp '#include "chat/chat.h"'
    put ui/CMakeLists.txt 'add_library(quillmoor_ui STATIC box.h)' \
        'target_link_libraries(quillmoor_ui PUBLIC quillmoor_chat quillmoor_net quillmoor_discovery)'
    put ui/box.h '#pragma once' '#include "chat/chat.h"' '#include "net/socket_control.h"' \
        '#include "discovery/announcer.h"'
    put server/window.h '#pragma once' '#include "ui/box.h"'
)

# name | the fault, run in the copy | the line the check must print
cases=(
    'chat includes the adapter|echo "#include \"net/socket_control.h\"" >>chat/chat.cpp|chat/chat.cpp:2: chat/ must not reach libuv, as "net/socket_control.h" does'
    'chat includes libuv itself|echo "#include <uv.h>" >>chat/chat.h|chat/chat.h:3: chat/ must not reach libuv, as <uv.h> does'
    'chat includes discovery|echo "#include \"discovery/announcer.h\"" >>chat/chat.cpp|chat/chat.cpp:2: chat/ must not reach discovery/, as "discovery/announcer.h" does'
    'chat reaches Avahi through net|echo "#include <avahi-client/client.h>" >>net/socket.h|chat/chat.h:2: chat/ must not reach avahi, as "net/socket.h" does'
    'net includes Avahi|echo "#include <avahi-client/client.h>" >>net/socket_control.cpp|net/socket_control.cpp:3: net/ must not reach avahi, as <avahi-client/client.h> does'
    'discovery includes net|echo "#include \"net/socket.h\"" >>discovery/announcer.h|discovery/announcer.h:3: discovery/ must not include net/: "net/socket.h"'
    'net includes discovery|echo "#include \"discovery/poll.h\"" >>net/socket.h|net/socket.h:3: net/ must not include discovery/: "discovery/poll.h"'
    'ui includes a window|echo "#include \"server/window.h\"" >>ui/box.h|ui/box.h:5: ui/ must not include server/: "server/window.h"'
    'chat links the adapter|sed -i "s/^        Qt6::Core)/        Qt6::Core quillmoor_net)/" chat/CMakeLists.txt|chat/CMakeLists.txt: quillmoor_chat must not link libuv: quillmoor_chat -> quillmoor_net -> PkgConfig::LIBUV'
    'chat links discovery|sed -i "s/    PUBLIC/    PRIVATE quillmoor_discovery PUBLIC/" chat/CMakeLists.txt|chat/CMakeLists.txt: quillmoor_chat must not link avahi: quillmoor_chat -> quillmoor_discovery -> PkgConfig::AVAHI_CLIENT'
    'net links Avahi|sed -i "s/PkgConfig::LIBUV)/PkgConfig::LIBUV PkgConfig::AVAHI_CLIENT)/" net/CMakeLists.txt|net/CMakeLists.txt: quillmoor_net must not link avahi: quillmoor_net -> PkgConfig::AVAHI_CLIENT'
    'discovery links libuv|echo "target_link_libraries(quillmoor_discovery PRIVATE quillmoor_net)" >>discovery/CMakeLists.txt|discovery/CMakeLists.txt: quillmoor_discovery must not link libuv: quillmoor_discovery -> quillmoor_net -> PkgConfig::LIBUV'
)

failed=0
if ! output=$("$check" "$base" 2>&1); then
    echo "FAIL the tree that keeps every rule: $output"
    failed=1
fi
for case in "${cases[@]}"; do
    IFS='|' read -r name fault expected <<<"$case"
    tree=$work/case
    rm -rf "$tree" && cp -r "$base" "$tree"
    (cd "$tree" && eval "$fault")
    if output=$("$check" "$tree" 2>&1); then
        echo "FAIL $name: passed"
        failed=1
    elif ! grep -qxF -- "$expected" <<<"$output"; then
        printf 'FAIL %s: expected\n  %s\ngot\n%s\n' "$name" "$expected" "$output"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "the layer check passes the clean tree and fails all ${#cases[@]} faults"
exit "$failed"
