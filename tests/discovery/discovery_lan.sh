#!/usr/bin/env bash
# A virtual LAN for the discovery cases: a switch namespace with a bridge and HOSTS host
# namespaces h1..hN on it, each with a system bus and an Avahi daemon of its own (the daemon
# in a private mount namespace with a tmpfs over /run, the bus socket in this run's work
# folder). Nothing touches the machine's own network, bus or daemons. Sourced by the case
# scripts; everything it made is removed on exit, however the case ends.
set -uo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the LAN cases build network namespaces and need root"
for tool in ip unshare dbus-daemon avahi-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done

run_id="qmd$$$(printf '%04x' $((RANDOM)))"
work=$(mktemp -d "/tmp/$run_id.XXXX")
hosts=()

lan_remove_all() {
    local name pid
    for name in "${hosts[@]}" "$run_id-sw"; do
        for pid in $(ip netns pids "$name" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
        ip netns delete "$name" 2>/dev/null
    done
    rm -rf "$work"
    return 0
}
trap lan_remove_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
# A reader of its output that went away must not end it before it has cleaned up.
trap '' PIPE

ns_of() { echo "$run_id-$1"; }

# Runs a command on a host, with the host's own system bus.
on() {
    local host=$1
    shift
    ip netns exec "$(ns_of "$host")" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$host/bus" "$@"
}

# The host's daemons, in a mount namespace of their own where /run is private.
start_daemons() {
    local host=$1 dir="$work/$1"
    rm -f "$dir/bus"
    on "$host" unshare --mount --propagation private sh -c '
        mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon || exit 1
        dbus-daemon --config-file="$1/bus.conf" --nofork --nopidfile &
        for i in $(seq 100); do [ -S "$1/bus" ] && break; sleep 0.05; done
        echo $! >"$1/dbus.pid"
        echo $$ >"$1/avahi.pid"
        exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
            -f "$1/avahi-daemon.conf"' sh "$dir" >>"$dir/daemons.log" 2>&1 &
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$dir/daemons.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the daemons on $host did not start:"
    cat "$dir/daemons.log"
    return 1
}

stop_avahi() {
    local pid
    pid=$(cat "$work/$1/avahi.pid" 2>/dev/null) || return 0
    kill -KILL "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    return 0
}

stop_daemons() {
    stop_avahi "$1"
    kill -KILL "$(cat "$work/$1/dbus.pid" 2>/dev/null)" 2>/dev/null
    return 0
}

# Only Avahi again, on the bus that kept running.
restart_avahi() {
    local host=$1 dir="$work/$1"
    stop_avahi "$host"
    : >"$dir/daemons.log"
    on "$host" unshare --mount --propagation private sh -c '
        mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon || exit 1
        echo $$ >"$1/avahi.pid"
        exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
            -f "$1/avahi-daemon.conf"' sh "$dir" >>"$dir/daemons.log" 2>&1 &
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$dir/daemons.log" && return 0
        sleep 0.05
    done
    return 1
}

# lan_up COUNT [nodaemon HOST...]: hosts h1..hCOUNT, 10.78.0.N, with daemons except on those
# named.
lan_up() {
    local count=$1 n host dir
    shift
    ip netns add "$run_id-sw" 2>/dev/null || skip "network namespaces cannot be made here"
    ip netns exec "$run_id-sw" ip link set lo up
    ip netns exec "$run_id-sw" ip link add br0 type bridge
    ip netns exec "$run_id-sw" ip link set br0 up
    for n in $(seq "$count"); do
        host="h$n"
        dir="$work/$host"
        mkdir -p "$dir"
        hosts+=("$(ns_of "$host")")
        ip netns add "$(ns_of "$host")"
        ip netns exec "$(ns_of "$host")" ip link set lo up
        # Port names are the switch namespace's own, which no other run shares.
        ip link add "p$n" netns "$run_id-sw" type veth peer name eth0 netns "$(ns_of "$host")"
        ip netns exec "$run_id-sw" ip link set "p$n" master br0 up
        ip netns exec "$(ns_of "$host")" ip addr add "10.78.0.$n/24" dev eth0
        ip netns exec "$(ns_of "$host")" ip link set eth0 up
        cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow send_type="method_call"/>
  </policy>
</busconfig>
CONF
        cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    done
    for n in $(seq "$count"); do
        host="h$n"
        [[ " $* " == *" $host "* ]] || start_daemons "$host" || return 1
    done
}
