#!/usr/bin/env bash
# Takes the README's screenshots from the real program on a virtual X display: the start
# window, a server with three chatting clients, and one client. Drives the windows with
# xdotool the way a user would (keys only).
# Needs: apt-get install xvfb openbox xdotool imagemagick
# Usage: tools/screenshots.sh [program] [port]
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/quillmoor}")
port=${2:-1212}
scale=${QT_SCALE_FACTOR:-1}
export DISPLAY=:$((90 + RANDOM % 9))
export QT_SCALE_FACTOR=$scale
# The server window makes a TLS key on its first run: a throwaway one, not the user's own.
key_home=$(mktemp -d)
export XDG_DATA_HOME=$key_home
# At another scale the shots get a suffix, e.g. docs/client-150.png at 1.5.
suffix=$([ "$scale" = 1 ] || awk -v s="$scale" 'BEGIN { printf "-%d", s * 100 + 0.5 }')
# Screen pixels for a length laid out at 1x, so the same layout holds at any scale factor.
px() { awk -v n="$1" -v s="$scale" 'BEGIN { printf "%d", n * s + 0.5 }'; }

Xvfb "$DISPLAY" -screen 0 "$(px 1280)x$(px 800)x24" -nolisten tcp &
pids=($!)
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$key_home"' EXIT
sleep 1
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

# The id of a visible window titled exactly $1 that is not among the ids in $2.
new_window() {
    for _ in $(seq 100); do
        for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
            case " $2 " in *" $id "*) ;; *) echo "$id"; return ;; esac
        done
        sleep 0.1
    done
    echo "no window titled '$1' appeared" >&2
    exit 1
}

# Starts a copy, sets the port and presses the role button (Tab from "Client" reaches "Server").
start_copy() {
    "$program" &
    pids+=($!)
    local start
    start=$(new_window "Quillmoor Chat" "")
    xdotool windowactivate --sync "$start"
    if [ "$1" = first ]; then
        sleep 0.3
        import -window "$start" -frame docs/start-window$suffix.png
    fi
    xdotool key shift+Tab ctrl+a type "$port"
    xdotool key shift+Tab shift+Tab shift+Tab
    [ "$2" = server ] && xdotool key Tab
    xdotool key space
}

say() { # window, text: type a line into the client's input box and press Enter
    xdotool windowactivate --sync "$1"
    xdotool type --delay 20 "$2"
    xdotool key Return
    sleep 0.3
}

start_copy first server
server=$(new_window "Quillmoor Chat Server" "")
xdotool windowmove --sync "$server" "$(px 20)" "$(px 20)"
clients=""
positions=("470 20" "800 20" "470 380")
for position in "${positions[@]}"; do
    start_copy next client
    client=$(new_window "Quillmoor Chat Client" "$clients")
    clients="$clients $client"
    read -r x y <<<"$position"
    xdotool windowmove --sync "$client" "$(px "$x")" "$(px "$y")"
    xdotool windowactivate --sync "$client"
    xdotool key Tab # from the session box to the input box
done
read -r alice bob carol <<<"$clients"

say "$alice" alice
say "$bob" bob
say "$carol" carol
sleep 1
say "$alice" "Morning all. Is the build green?"
say "$bob" "Green here. Tests pass under the sanitizers too."
say "$carol" "Great, I'll tag the release after lunch."
say "$alice" "Thanks! See you at three."
sleep 1.5

import -window root -crop "$(px 1110)x$(px 720)+$(px 10)+0" +repage docs/server-and-clients$suffix.png
import -window "$(xdotool search --name '^Quillmoor Chat - bob$' | head -1)" -frame docs/client$suffix.png
echo "wrote docs/start-window$suffix.png docs/server-and-clients$suffix.png docs/client$suffix.png"
