#!/usr/bin/env bash
# Runs atspi_probe.py against the program as a screen reader meets it: on a virtual display with
# a window manager, on a session bus and an AT-SPI bus of its own. Everything runs in namespaces
# of its own (network, processes): the loopback there hands out ports the start window takes,
# nothing reaches the machine's network or name server, and every process started goes with the
# namespace however the run ends. Exits 77, which CTest reports as skipped, only when a tool is
# not installed.
#   run_probe.sh PROGRAM
set -euo pipefail

program=$1
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # the system's, which has pyatspi

skip() {
    echo "SKIP: $1 is not installed (apt-get install $2)"
    exit 77
}

if [ "${2:-}" != --inside ]; then
    for tool in Xvfb:xvfb openbox:openbox dbus-run-session:dbus unshare:util-linux ip:iproute2; do
        command -v "${tool%%:*}" >/dev/null 2>&1 || skip "${tool%%:*}" "${tool#*:}"
    done
    [ -x /usr/libexec/at-spi-bus-launcher ] || skip at-spi-bus-launcher at-spi2-core
    "$python" -c 'import pyatspi' 2>/dev/null || skip pyatspi python3-pyatspi
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        as_root=(--user --map-root-user)
        unshare "${as_root[@]}" --net true 2>/dev/null || {
            echo "SKIP: needs root, or user namespaces for this user"
            exit 77
        }
    fi
    exec unshare "${as_root[@]}" --net --pid --mount-proc --fork -- "$0" "$program" --inside
fi

# In the namespaces: this script is the first process; when it ends, so does every other.
ip link set lo up
# Ports the system picks are then ones the start window's Port box takes (1 to 32767).
echo "20000 32767" >/proc/sys/net/ipv4/ip_local_port_range

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_DATA_HOME=$work/data
export HOME=$work

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display")
# Without a window manager no window is ever made active, and keys reach no control.
openbox >"$work/openbox.log" 2>&1 &

# An Avahi daemon of the namespace's own, on a system bus of its own, so that the server the probe
# opens is listed in the start window. It needs an interface that takes multicast: loopback does
# not count for Avahi. Without it the list stays empty and its checks are left out.
start_avahi() {
    command -v avahi-daemon >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1 || return 1
    ip link add eth0 type veth peer name eth1 || return 1
    ip addr add 10.79.0.1/24 dev eth0 && ip link set eth1 up && ip link set eth0 up || return 1
    mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon || return 1
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    cat >"$work/avahi-daemon.conf" <<CONF
[server]
host-name=probe
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/system_bus.log" 2>&1 &
    for _ in $(seq 100); do
        [ -S "$work/system_bus" ] && break
        sleep 0.05
    done
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus avahi-daemon --no-drop-root --no-chroot \
        --no-rlimits --no-proc-title -f "$work/avahi-daemon.conf" >"$work/avahi.log" 2>&1 &
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$work/avahi.log" && return 0
        sleep 0.05
    done
    cat "$work/avahi.log"
    return 1
}
if start_avahi; then
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus PROBE_AVAHI_HOST=probe
else
    echo "No Avahi daemon could be started: the list of servers is not checked."
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
fi
export QT_QPA_PLATFORM=xcb
dbus-run-session -- "$python" "$here/atspi_probe.py" "$program"
