#!/usr/bin/env bash
# One discovery case on a virtual LAN of its own (discovery_lan.sh): servers announce
# themselves on some hosts, and `quillmoor --find`, the start window's list or an independent
# DNS-SD implementation looks for them from others.
#   discovery_cases.sh CASE QUILLMOOR WINDOW_TEST
# Exit code 77 (skipped) when namespaces cannot be made; every wait is bounded.
case_name=$1 quillmoor=$2 window_test=$3
source "$(dirname "$0")/discovery_lan.sh"

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        [ -f "$log" ] && echo "--- $(basename "$log")" && cat "$log"
    done
    exit 1
}

# start_server HOST NAME [OPTIONS...]: a headless server on the host, logging to NAME.log;
# prints the port it listens on (one the system chooses unless --port is among the options).
start_server() {
    local host=$1 name=$2
    shift 2
    on "$host" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$work/$name.pid" \
        env STATE_DIRECTORY="$work/$name.state" \
        "$quillmoor" --server --port "${port_option:-0}" "$@" >"$work/$name.log" 2>&1 &
    for _ in $(seq 200); do
        port=$(sed -n 's/.* Server is Listening on port \([0-9]*\)$/\1/p' "$work/$name.log")
        # Its TLS port and key code are announced too, and named in the log right after.
        [ -n "$port" ] && grep -qE "Listening for TLS|TLS is off" "$work/$name.log" &&
            echo "$port" && return 0
        sleep 0.05
    done
    # Run in a command substitution: what fail says must not end up as the port.
    fail "the server $name did not start" >&2
}

# tls_of NAME: the TLS port and key code the server's log names, as --find prints them.
tls_of() {
    sed -n 's/.* Server is Listening for TLS on port \([0-9]*\), key code \([a-z2-7-]*\)$/\1 \2/p' \
        "$work/$1.log"
}

# code_of_key FILE: the code of the key in the PEM file, as the server announces it.
code_of_key() {
    openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -binary | head -c 10 |
        base32 | tr 'A-Z' 'a-z' | sed 's/\(....\)\(....\)\(....\)\(....\)/\1-\2-\3-\4/'
}

stop_server() { # NAME SIGNAL
    kill "-$2" "$(cat "$work/$1.pid")"
}

find_on() {
    on "$1" "$quillmoor" --find
}

# wait_listed HOST LINE SECONDS: until --find on the host prints the line exactly.
wait_listed() {
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -lt $deadline ]; do
        find_on "$1" >"$work/found" 2>&1
        grep -qxF -- "$2" "$work/found" && return 0
    done
    fail "not listed on $1 within $3 s: $2 (listed: $(cat "$work/found"))"
}

wait_unlisted() { # HOST NAME SECONDS
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -lt $deadline ]; do
        find_on "$1" >"$work/found" 2>&1
        grep -q -- "^$2	" "$work/found" || return 0
    done
    fail "still listed on $1 after $3 s: $2"
}

line() { # NAME HOST ADDRESS PORT CLIENTS [TLS_PORT KEY_CODE]
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s' "$1" "$2.local" "$3" "$4" "$5" "${6:--}" "${7:--}"
}

# Once the host has it: its IPv6 link-local address.
link_local() {
    local address
    for _ in $(seq 100); do
        address=$(on "$1" ip -6 -o addr show dev eth0 scope link -tentative |
            awk '{ sub("/.*", "", $4); print $4 }')
        [ -n "$address" ] && echo "$address" && return 0
        sleep 0.05
    done
    fail "$1 has no IPv6 address" >&2
}

window() { # HOST FUNCTION NAME ADDRESS PORT [KEY_CODE]
    # A server window's key and a client's known servers stay in the case's folder.
    on "$1" env QT_QPA_PLATFORM=offscreen XDG_DATA_HOME="$work/$1/data" DISCOVERY_NAME="$3" \
        DISCOVERY_ADDRESS="$4" DISCOVERY_PORT="$5" DISCOVERY_KEY="${6:-}" \
        DISCOVERY_SIGNALS="$work" "$window_test" "$2"
}

case "$case_name" in
found)
    lan_up 2 || fail "the LAN did not come up"
    # The start window takes ports up to 32767, which the system never chooses by itself; the
    # namespace's ports are its own.
    port=$(port_option=1212 start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    # A client connects: the count follows within the refresh interval.
    on h2 sh -c "sleep 30 | nc 10.78.0.1 $port >/dev/null" &
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 1 $(tls_of s1))" 15
    window h2 pickAndConnect "Quillmoor Chat on h1" 10.78.0.1 "$port" || fail "the start window"
    ;;
late-daemon)
    # The start window opens before its host has a bus or a daemon, and finds servers once
    # they run.
    lan_up 2 h2 || fail "the LAN did not come up"
    port=$(port_option=1212 start_server h1 s1) || exit 1
    window h2 pickAndConnect "Quillmoor Chat on h1" 10.78.0.1 "$port" >"$work/window.log" 2>&1 &
    window_pid=$!
    sleep 1
    start_daemons h2 || fail "the daemons on h2 did not start"
    wait "$window_pid" || fail "the start window did not find the server once the daemon ran"
    ;;
two-hosts)
    lan_up 3 || fail "the LAN did not come up"
    port1=$(start_server h1 s1) || exit 1
    port2=$(start_server h2 s2) || exit 1
    wait_listed h3 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port1" 0 $(tls_of s1))" 10
    grep -qxF "$(line "Quillmoor Chat on h2" h2 10.78.0.2 "$port2" 0 $(tls_of s2))" "$work/found" ||
        wait_listed h3 "$(line "Quillmoor Chat on h2" h2 10.78.0.2 "$port2" 0 $(tls_of s2))" 10
    ;;
clash)
    lan_up 2 || fail "the LAN did not come up"
    port1=$(start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port1" 0 $(tls_of s1))" 10
    port2=$(start_server h1 s2) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1 #2" h1 10.78.0.1 "$port2" 0 $(tls_of s2))" 10
    grep -qxF "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port1" 0 $(tls_of s1))" "$work/found" ||
        fail "the first server left the list: $(cat "$work/found")"
    grep -q 'Announced on the network as "Quillmoor Chat on h1 #2"' "$work/s2.log" ||
        fail "the second server did not log its other name"
    ;;
stopped | killed)
    lan_up 2 || fail "the LAN did not come up"
    port=$(start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    stop_server s1 "$([ "$case_name" = stopped ] && echo TERM || echo KILL)"
    wait_unlisted h2 "Quillmoor Chat on h1" 5
    ;;
window-closed)
    lan_up 2 || fail "the LAN did not come up"
    window h1 serverWindowUntilClosed "" "" 1212 >"$work/window.log" 2>&1 &
    window_pid=$!
    key="$work/h1/data/quillmoor/key.pem"
    for _ in $(seq 200); do
        [ -s "$key" ] && break
        sleep 0.05
    done
    [ -s "$key" ] || fail "the server window made no key"
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 1212 0 1213 "$(code_of_key "$key")")" 10
    touch "$work/close"
    wait "$window_pid" || fail "the server window did not close"
    wait_unlisted h2 "Quillmoor Chat on h1" 5
    ;;
vanished)
    lan_up 2 || fail "the LAN did not come up"
    # On a port the start window can use, or its list would not offer it.
    port=$(port_option=1212 start_server h1 s1) || exit 1
    window h2 notOfferedOnceVanished "Quillmoor Chat on h1" 10.78.0.1 "$port" \
        >"$work/window.log" 2>&1 &
    window_pid=$!
    for _ in $(seq 300); do
        [ -e "$work/seen" ] && break
        sleep 0.05
    done
    [ -e "$work/seen" ] || fail "the start window did not see the server"
    # The whole host goes: its daemon killed, so it says goodbye to no one, and its link down.
    stop_avahi h1
    on h1 ip link set eth0 down
    touch "$work/vanished"
    wait "$window_pid" || fail "the start window still offered the vanished server"
    find_on h2 >"$work/found" 2>&1
    grep -q "^Quillmoor Chat on h1	" "$work/found" && fail "--find listed it: $(cat "$work/found")"
    ;;
no-daemon)
    lan_up 2 h1 || fail "the LAN did not come up"
    port=$(start_server h1 s1) || exit 1
    # It serves all the same.
    welcome=$(on h2 timeout 5 nc -d 10.78.0.1 "$port" </dev/null | head -c 9)
    [ "$welcome" = "Welcome t" ] || fail "no welcome from the server without a daemon: $welcome"
    find_on h1 >"$work/find.out" 2>"$work/find.err"
    status=$?
    [ $status -eq 1 ] || fail "--find without a daemon exited $status"
    [ ! -s "$work/find.out" ] && [ "$(wc -l <"$work/find.err")" -eq 1 ] ||
        fail "--find without a daemon said: $(cat "$work/find.out" "$work/find.err")"
    grep -q "no Avahi daemon can be reached" "$work/find.err" || fail "$(cat "$work/find.err")"
    sleep 6 # past a retry
    [ "$(grep -c "Not announced on the network" "$work/s1.log")" -eq 1 ] ||
        fail "the server did not say once that it is not announced"
    ;;
restarted)
    lan_up 2 || fail "the LAN did not come up"
    port=$(start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    restart_avahi h1 || fail "the daemon did not start again"
    for _ in $(seq 200); do
        [ "$(grep -c "Announced on the network" "$work/s1.log")" -ge 2 ] && break
        sleep 0.05
    done
    [ "$(grep -c "Not announced on the network" "$work/s1.log")" -eq 1 ] ||
        fail "the server did not say once that the daemon went"
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    ;;
independent)
    lan_up 3 h3 || fail "the LAN did not come up"
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null ||
        skip "python3-zeroconf is missing (tools/install-deps.sh installs it)"
    port=$(start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    seen=$(on h3 timeout 20 /usr/bin/python3 "$(dirname "$0")/zeroconf_find.py" 10.78.0.3)
    [ "$seen" = "Quillmoor Chat on h1._quillmoor._tcp.local. 10.78.0.1 $port 1 0" ] ||
        fail "python3-zeroconf saw: $seen"
    ;;
counts)
    # Five clients come within a few seconds: the announcement's count changes at most once
    # every 10 s, so the steps between are never sent, and the last count arrives in the end.
    lan_up 3 h3 || fail "the LAN did not come up"
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null ||
        skip "python3-zeroconf is missing (tools/install-deps.sh installs it)"
    port=$(start_server h1 s1) || exit 1
    wait_listed h2 "$(line "Quillmoor Chat on h1" h1 10.78.0.1 "$port" 0 $(tls_of s1))" 10
    on h3 /usr/bin/python3 "$(dirname "$0")/zeroconf_counts.py" 10.78.0.3 25 >"$work/counts" &
    watcher=$!
    for _ in 1 2 3 4 5; do
        on h2 timeout 60 nc 10.78.0.1 "$port" </dev/null >/dev/null &
        sleep 0.5
    done
    wait "$watcher"
    counts=$(tr '\n' ' ' <"$work/counts")
    [ "$(tail -1 "$work/counts")" = 5 ] || fail "the last count seen was not 5: $counts"
    [ "$(wc -l <"$work/counts")" -le 3 ] || fail "the count was sent more often: $counts"
    ;;
look-alike-key)
    # An announcement in the server's name, from its address, shows another key than the one
    # the client pinned when it connected by address: the start window's entry says so. The
    # server's host answers multicast DNS with python3-zeroconf instead of an Avahi daemon.
    lan_up 2 h1 || fail "the LAN did not come up"
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null ||
        skip "python3-zeroconf is missing (tools/install-deps.sh installs it)"
    port=$(port_option=1212 start_server h1 s1) || exit 1
    genuine=$(sed -n 's/.* Server is Listening for TLS on port [0-9]*, key code \(.*\)$/\1/p' \
        "$work/s1.log")
    [ -n "$genuine" ] || fail "the server does not listen for TLS"
    other=2222-2222-2222-2222
    [ "$genuine" != "$other" ] || other=3333-3333-3333-3333
    on h1 timeout 60 /usr/bin/python3 "$(dirname "$0")/zeroconf_announce.py" 10.78.0.1 \
        "Quillmoor Chat on h1" h1 10.78.0.1 "$port" $((port + 1)) "$other" 50 \
        >"$work/announcer.log" 2>&1 &
    window h2 lookAlikeMarked "Quillmoor Chat on h1" 10.78.0.1 "$port" "$other" ||
        fail "the start window did not mark the look-alike"
    ;;
flood)
    # A host announces over a thousand services before the genuine server comes: the server is
    # still found, by --find and by the start window, and the flood is offered only a few times.
    lan_up 3 h3 || fail "the LAN did not come up"
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null ||
        skip "python3-zeroconf is missing (tools/install-deps.sh installs it)"
    v6=$(link_local h3) || exit 1
    # More than the daemon lets one client resolve at once, fewer than its cache holds;
    # FLOOD_COUNT, for a figure by hand, announces more.
    count=${FLOOD_COUNT:-1200}
    on h3 timeout 90 /usr/bin/python3 "$(dirname "$0")/zeroconf_flood.py" 10.78.0.3 "$v6" \
        "$count" 80 >"$work/flood.log" 2>&1 &
    for _ in $(seq $((count / 50 + 200))); do
        grep -q announced "$work/flood.log" && break
        sleep 0.05
    done
    grep -q announced "$work/flood.log" || fail "the flood was not announced"
    port=$(port_option=1212 start_server h1 s1) || exit 1
    # Over IPv4 or IPv6: the daemon's cache for the flooded protocol may have no room left.
    deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        find_on h2 >"$work/found" 2>&1
        address=$(awk -F '\t' -v port="$port" '$1 == "Quillmoor Chat on h1" &&
            $2 == "h1.local" && $4 == port && $5 == 0 &&
            ($3 == "10.78.0.1" || $3 ~ /^fe80:.*%eth0$/) { print $3 }' "$work/found")
        [ -n "$address" ] && break
    done
    [ -n "$address" ] || fail "the server was not listed on h2 within 20 s: $(cat "$work/found")"
    flooded=$(grep -c "	flood.local	" "$work/found")
    echo "listed: the server at $address, and $flooded of $count from the flooding host"
    # Eight for each of its addresses, IPv4 and IPv6.
    [ "$flooded" -le 16 ] || fail "the flooding host was listed $flooded times"
    ! grep -q "Too many objects" "$work/h2/daemons.log" ||
        fail "--find asked the daemon for more than it allows one client"
    window h2 pickAndConnect "Quillmoor Chat on h1" "$address" "$port" || fail "the start window"
    ;;
look-alike)
    # Another host takes the server's name, and its host's name, before the server comes: the
    # server is listed under the name Avahi gives it instead, and both entries say that two
    # addresses claim the name.
    lan_up 3 h3 || fail "the LAN did not come up"
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null ||
        skip "python3-zeroconf is missing (tools/install-deps.sh installs it)"
    v6=$(link_local h3) || exit 1
    on h3 timeout 60 /usr/bin/python3 "$(dirname "$0")/zeroconf_flood.py" 10.78.0.3 "$v6" \
        1 50 "Quillmoor Chat on h1" h1 >"$work/flood.log" 2>&1 &
    for _ in $(seq 200); do
        grep -q announced "$work/flood.log" && break
        sleep 0.05
    done
    port=$(port_option=1212 start_server h1 s1) || exit 1
    for _ in $(seq 200); do
        name=$(sed -n 's/.*Announced on the network as "\(.*\)"$/\1/p' "$work/s1.log" | tail -1)
        [ -n "$name" ] && [ "$name" != "Quillmoor Chat on h1" ] && break
        sleep 0.05
    done
    [ "$name" = "Quillmoor Chat on h1 #2" ] || fail "the server took the name: $name"
    window h2 markedAsClaimed "$name" 10.78.0.3 "$port" || fail "the start window"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "PASS: $case_name"
