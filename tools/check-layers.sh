#!/usr/bin/env bash
# Fails when a layer reaches what it must not. Top to bottom: app, then server and client (side
# by side), ui, chat, then net and discovery (side by side). Every include runs down the layers.
# Beyond that, a layer may be barred from a layer below it or from a system library (libuv,
# Avahi, GnuTLS): it may not include a header that needs one, through the headers it includes or the
# source file of the same name behind each, nor may one of its libraries link one, directly or
# through another library. Checks the tree it is given, by default this checkout.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
declare -A rank=([app]=4 [server]=3 [client]=3 [ui]=2 [chat]=1 [net]=0 [discovery]=0)
# chat/ stays free of the sockets' implementation, their encryption and the network announcements.
declare -A barred=([chat]="discovery/ libuv avahi gnutls" [net]="avahi" [discovery]="libuv")
failures=0
fail() {
    echo "$1"
    failures=$((failures + 1))
}

# What an include brings with it: the layer of each project header it reaches and the system
# libraries they need, as words ("net/ libuv").
declare -A needs=()
header_needs() {
    local file=$1 found="" include target
    [ -n "${needs[$file]+set}" ] && return
    needs[$file]="" # a cycle adds nothing more
    target=${file%%/*}
    [ -n "${rank[$target]+set}" ] && found=$target/
    local sources=()
    [ -f "$file" ] && sources+=("$file")
    [ -f "${file%.h}.cpp" ] && [ "${file%.h}.cpp" != "$file" ] && sources+=("${file%.h}.cpp")
    if [ "${#sources[@]}" -gt 0 ]; then
        while read -r include; do
            case $include in
            '<uv.h>') found+=" libuv" ;;
            '<avahi-'*) found+=" avahi" ;;
            '<gnutls/'*) found+=" gnutls" ;;
            '"'*)
                include=${include//\"/}
                header_needs "$include"
                found+=" ${needs[$include]}"
                ;;
            esac
        done < <(sed -n 's/^#include  *\([<"][^>"]*[>"]\).*/\1/p' "${sources[@]}")
    fi
    needs[$file]=$found
}

for layer in "${!rank[@]}"; do
    while IFS=: read -r file line include; do
        include=${include#*#include }
        target=${include#\"}
        target=${target%%/*}
        if [ -n "${rank[$target]+set}" ] &&
            { [ "${rank[$target]}" -gt "${rank[$layer]}" ] ||
                { [ "${rank[$target]}" -eq "${rank[$layer]}" ] && [ "$target" != "$layer" ]; }; }; then
            fail "$file:$line: $layer/ must not include $target/: $include"
            continue
        fi
        if [ -z "${barred[$layer]+set}" ] || [ "$target" = "$layer" ]; then
            continue
        fi
        case $include in
        '<uv.h>') reached=libuv ;;
        '<avahi-'*) reached=avahi ;;
        '"'*)
            header=${include//\"/}
            header_needs "$header"
            reached=${needs[$header]}
            ;;
        *) reached="" ;;
        esac
        for word in ${barred[$layer]}; do
            [[ " $reached " == *" $word "* ]] &&
                fail "$file:$line: $layer/ must not reach $word, as $include does"
        done
    done < <(grep -Hn '^#include ' "$layer"/*.h "$layer"/*.cpp 2>/dev/null || true)
done

# The link side, read from each layer's CMakeLists.txt: which folder defines each library, and
# what each links, PUBLIC, PRIVATE or INTERFACE alike (a static library passes on all of them).
declare -A home=() links=()
while read -r folder command target deps; do
    case $command in
    add_library) home[$target]=$folder ;;
    target_link_libraries) links[$target]+=" $deps" ;;
    esac
done < <(for layer in "${!rank[@]}"; do
    [ -f "$layer/CMakeLists.txt" ] || continue
    sed 's/#.*//' "$layer/CMakeLists.txt" | tr '\n' ' ' |
        grep -o '\(add_library\|target_link_libraries\) *([^)]*)' |
        sed "s/^/$layer /; s/ *(/ /; s/)\$//; s/ \(PUBLIC\|PRIVATE\|INTERFACE\) / /g"
done)

link_word() {
    case $1 in
    *LIBUV* | uv | uv_a) echo libuv ;;
    *AVAHI*) echo avahi ;;
    *GNUTLS*) echo gnutls ;;
    *) [ -z "${home[$1]+set}" ] || echo "${home[$1]}/" ;;
    esac
}
# Follows what a library links, depth first, and reports each barred word once, with the way
# it was reached.
link_walk() {
    local library=$1 way=$2 dep word
    for dep in ${links[$library]-}; do
        [ -n "${walked[$dep]+set}" ] && continue
        walked[$dep]=1
        word=$(link_word "$dep")
        if [[ -n "$word" && " ${barred[$start_layer]} " == *" $word "* &&
            -z "${told[$word]+set}" ]]; then
            told[$word]=1
            fail "$start_layer/CMakeLists.txt: $start must not link $word: $way -> $dep"
        fi
        link_walk "$dep" "$way -> $dep"
    done
}
for start in "${!home[@]}"; do
    start_layer=${home[$start]}
    [ -n "${barred[$start_layer]+set}" ] || continue
    declare -A walked=() told=()
    link_walk "$start" "$start"
    unset walked told
done

[ "$failures" -eq 0 ] && echo "every include runs down the layers, and no layer reaches what it must not"
[ "$failures" -eq 0 ]
