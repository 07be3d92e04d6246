#!/usr/bin/env bash
# Runs one LAN test case on a virtual LAN of its own: network namespaces for a switch (a
# bridge), a server and three clients, each joined to the bridge by a veth pair, with IPv4 and
# IPv6 addresses; the test program runs inside the first client's namespace. Nothing touches the
# machine's own network. The namespaces' names carry this run's process id and start time, so
# that suites of several checkouts can run side by side. A run removes its namespaces (and the
# hosts files ip-netns gives them) on exit, however the case ends, and at its start whatever
# runs that no longer exist left behind; never another live run's.
#   lan_net.sh KEY HARNESS_SERVER PROGRAM [ARGUMENTS...]
# Exit code 77 (skipped) with the reason on standard output when namespaces cannot be made.
set -uo pipefail

key=$1 harness=$2
shift 2
bound_seconds=${LAN_CASE_SECONDS:-240}

# A process's start time, in clock ticks since boot: with its id, it names one run for good.
started() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    local fields=(${stat##*) })
    echo "${fields[19]}"
}
run="$$.$(started $$)"
prefix="qml-$run-$key"

# Whether the run that named a namespace qml-PID.START-... is still going.
run_is_live() {
    local id=${1%%.*} start=${1#*.}
    [ "$(started "$id")" = "$start" ]
}

skip() {
    echo "SKIP: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the LAN tests build network namespaces and need root"
for tool in ip nft tc; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done

remove_namespace() {
    local name=$1 pid
    # Whatever a case left running inside ends first, or the namespace outlives its name.
    for pid in $(ip netns pids "$name" 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
    done
    ip netns delete "$name" 2>/dev/null
    rm -rf "/etc/netns/$name"
}

# Namespaces and hosts folders named by a run: this one's, or those of runs that have ended.
named_by() {
    local which=$1 name owner
    for name in $({ ip netns list 2>/dev/null | awk '{print $1}'; ls /etc/netns 2>/dev/null; } |
        sort -u); do
        [[ $name =~ ^qml-([0-9]+\.[0-9]+)- ]] || continue
        owner=${BASH_REMATCH[1]}
        if [ "$which" = this ]; then
            [ "$owner" = "$run" ] && echo "$name"
        elif ! run_is_live "$owner"; then
            echo "$name"
        fi
    done
}

remove_own() {
    local name
    for name in $(named_by this); do
        remove_namespace "$name"
    done
    # Another run may be about to fill it.
    rmdir /etc/netns 2>/dev/null
    return 0
}

for name in $(named_by ended); do
    remove_namespace "$name"
done
trap remove_own EXIT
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
    # Another run may remove /etc/netns the moment it is made, if it is the last one out.
    local tries
    for tries in 1 2 3 4 5; do
        mkdir -p "/etc/netns/$name" 2>/dev/null &&
            printf '127.0.0.1 localhost\n::1 localhost\nfd77::1 qmserver\n10.77.0.1 qmserver\n' \
                >"/etc/netns/$name/hosts" 2>/dev/null && return 0
    done
    return 1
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
