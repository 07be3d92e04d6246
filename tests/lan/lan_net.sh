#!/usr/bin/env bash
# Runs one LAN test case on a virtual LAN of its own: network namespaces for a switch (a
# bridge), a server and three clients, each joined to the bridge by a veth pair, with IPv4 and
# IPv6 addresses; the test program runs inside the first client's namespace. Nothing touches the
# machine's own network. The namespaces (and the hosts file ip-netns gives them) are named after
# the case and this run's process, so that runs side by side, from other build trees too, never
# meet, and they are removed on exit, however the case ends.
#   lan_net.sh KEY HARNESS_SERVER PROGRAM [ARGUMENTS...]
# Exit code 77 (skipped) with the reason on standard output when namespaces cannot be made.
set -uo pipefail

key=$1 harness=$2
shift 2
prefix="qml-$key-$$"
bound_seconds=${LAN_CASE_SECONDS:-240}

skip() {
    echo "SKIP: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the LAN tests build network namespaces and need root"
for tool in ip nft tc; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done

namespaces=("$prefix-sw" "$prefix-srv" "$prefix-c1" "$prefix-c2" "$prefix-c3")

remove_all() {
    local name
    for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -x -- "$prefix-.*"); do
        # Whatever a case left running inside ends first, or the namespace outlives its name.
        for pid in $(ip netns pids "$name" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
        ip netns delete "$name" 2>/dev/null
        rm -rf "/etc/netns/$name"
    done
    for name in "${namespaces[@]}"; do
        rm -rf "/etc/netns/$name"
    done
    rmdir /etc/netns 2>/dev/null
    return 0
}

trap remove_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

in_ns() {
    local name=$1
    shift
    ip netns exec "$name" "$@"
}

set -e
ip netns add "$prefix-sw" 2>/dev/null || skip "network namespaces cannot be made here"
in_ns "$prefix-sw" ip link set lo up
in_ns "$prefix-sw" ip link add br0 type bridge
in_ns "$prefix-sw" ip link set br0 up

# port name on the bridge, namespace, IPv4, IPv6
join() {
    local port=$1 name=$2 v4=$3 v6=$4
    ip netns add "$name"
    in_ns "$name" ip link set lo up
    ip link add "$port" netns "$prefix-sw" type veth peer name eth0 netns "$name"
    in_ns "$prefix-sw" ip link set "$port" master br0 up
    in_ns "$name" ip addr add "$v4/24" dev eth0
    in_ns "$name" ip addr add "$v6/64" dev eth0 nodad
    in_ns "$name" ip link set eth0 up
    # The server's name resolves to both families there, IPv6 first as the resolver prefers.
    mkdir -p "/etc/netns/$name"
    printf '127.0.0.1 localhost\n::1 localhost\nfd77::1 qmserver\n10.77.0.1 qmserver\n' \
        >"/etc/netns/$name/hosts"
}
join srv "$prefix-srv" 10.77.0.1 fd77::1
join c1 "$prefix-c1" 10.77.0.11 fd77::11
join c2 "$prefix-c2" 10.77.0.12 fd77::12
join c3 "$prefix-c3" 10.77.0.13 fd77::13
set +e

export LAN_PREFIX="$prefix" LAN_HARNESS_SERVER="$harness" QT_QPA_PLATFORM=offscreen
timeout -k 5 "$bound_seconds" ip netns exec "$prefix-c1" "$@"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: the case ran longer than $bound_seconds s and was stopped"
exit "$status"
