#!/usr/bin/env bash
# Takes docs/start-window.png: the real start window on a virtual X display.
# Needs xvfb, x11-utils and imagemagick (apt-get install xvfb x11-utils imagemagick).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/quillmoor}
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp &
xvfb=$!
trap 'kill $program_pid $xvfb 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display "$program" &
program_pid=$!
for _ in $(seq 50); do
    window=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | awk '/"Quillmoor Chat": \("/ {print $1; exit}')
    [ -n "$window" ] && break
    sleep 0.1
done
sleep 0.5
DISPLAY=$display import -window "$window" docs/start-window.png
echo "wrote docs/start-window.png"
