#!/usr/bin/env bash
# How soon a server that starts is in another host's list of servers found, on a virtual LAN of
# namespaces, each host with its own bus and Avahi daemon (tests/discovery/discovery_lan.sh):
# median and max over RUNS starts of one server, then SERVERS servers on as many hosts started
# at once, and the time until the last of them is listed. Needs root; removes all it made.
#   bench_discovery.sh QUILLMOOR BENCH_DISCOVERY_WATCH [RUNS [SERVERS]]
quillmoor=$1 watch=$2 runs=${3:-20} servers=${4:-20}
source "$(dirname "$0")/../tests/discovery/discovery_lan.sh"

now_ms() { date +%s%3N; }

# wait_for PATTERN COUNT SECONDS: until the watcher has printed COUNT lines matching.
wait_for() {
    local deadline=$((SECONDS + $3))
    while [ "$(grep -c -- "$1" "$work/watch.out")" -lt "$2" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.01
    done
}

watcher=h$((servers + 1))
lan_up $((servers + 1)) || exit 1
on "$watcher" "$watch" 900 >"$work/watch.out" 2>&1 &

start() { # HOST
    on "$1" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$work/$1.server.pid" \
        env STATE_DIRECTORY="$work/$1.state" \
        "$quillmoor" --server --port 1212 >"$work/$1.server.log" 2>&1 &
}

echo "One server on h1, listed on $watcher: $runs starts"
delays=()
for run in $(seq "$runs"); do
    before=$(grep -c "^found .* Quillmoor Chat on h1$" "$work/watch.out")
    t0=$(now_ms)
    start h1
    wait_for "^found .* Quillmoor Chat on h1$" $((before + 1)) 10 || {
        echo "run $run: not listed within 10 s"
        exit 1
    }
    t1=$(grep "^found .* Quillmoor Chat on h1$" "$work/watch.out" | tail -1 | cut -d' ' -f2)
    delays+=($((t1 - t0)))
    lost=$(grep -c "^lost .* Quillmoor Chat on h1$" "$work/watch.out")
    kill -TERM "$(cat "$work/h1.server.pid")"
    wait_for "^lost .* Quillmoor Chat on h1$" $((lost + 1)) 10 || {
        echo "run $run: still listed 10 s after it stopped"
        exit 1
    }
done
sorted=($(printf '%s\n' "${delays[@]}" | sort -n))
echo "  each (ms): ${delays[*]}"
echo "  median $(((sorted[(runs - 1) / 2] + sorted[runs / 2]) / 2)) ms, max ${sorted[runs - 1]} ms (goal: median under 1500 ms)"

echo "$servers servers on h1..h$servers started at once, all listed on $watcher"
offset=$(wc -l <"$work/watch.out")
t0=$(now_ms)
for n in $(seq "$servers"); do
    start "h$n"
done
deadline=$((SECONDS + 30))
while :; do
    listed=$(tail -n +$((offset + 1)) "$work/watch.out" | grep '^found ' | cut -d' ' -f3- | sort -u | wc -l)
    [ "$listed" -ge "$servers" ] && break
    [ $SECONDS -lt $deadline ] || {
        echo "  only $listed of $servers listed within 30 s"
        exit 1
    }
    sleep 0.01
done
last=$(tail -n +$((offset + 1)) "$work/watch.out" | grep '^found ' | sort -k3 -u | sort -k2 -n |
    tail -1 | cut -d' ' -f2)
echo "  the last listed after $((last - t0)) ms (goal: within 5000 ms)"
