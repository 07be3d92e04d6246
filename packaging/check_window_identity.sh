#!/usr/bin/env bash
# Starts the program on a private virtual X display and reads its start window's properties
# back as a window manager sees them: the class must be the one the launcher names, and the
# icon the program's own sizes of the quill.
# Usage: check_window_identity.sh <quillmoor> <launcher .desktop file>
set -euo pipefail
program=$1 launcher=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-x11.XXXXXX")
xvfb_pid='' program_pid=''
cleanup() {
    [ -z "$program_pid" ] || kill "$program_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Xvfb picks a free display itself and writes its number; no TCP, only its local socket.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || {
    cat "$work/xvfb.log"
    echo "FAIL: Xvfb did not start"
    exit 1
}
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -m 700 "$work/runtime"
env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/runtime" "$program" >"$work/program.log" 2>&1 &
program_pid=$!

# The start window is the one of this process with a class; Qt's helper windows have none.
window=''
for _ in $(seq 150); do
    while read -r id _; do
        props=$(xprop -id "$id" _NET_WM_PID WM_CLASS 2>/dev/null) || continue
        if grep -qx "_NET_WM_PID(CARDINAL) = $program_pid" <<<"$props" &&
            grep -q '^WM_CLASS(STRING) = ' <<<"$props"; then
            window=$id
            break
        fi
    done < <(xwininfo -root -children | grep -o '^ *0x[0-9a-f]* "Quillmoor Chat"')
    [ -n "$window" ] && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$window" ]; then
    cat "$work/program.log"
    echo "FAIL: no start window of process $program_pid appeared"
    exit 1
fi

wanted_class=$(sed -n 's/^StartupWMClass=//p' "$launcher")
[ -n "$wanted_class" ] || fail "the launcher has no StartupWMClass"
class_line=$(xprop -id "$window" WM_CLASS)
[[ "$class_line" == *", \"$wanted_class\"" ]] ||
    fail "window class is not the launcher's '$wanted_class': $class_line"

# _NET_WM_ICON is width, height and width * height pixels, once per size.
icon=$(xprop -id "$window" -notype 32c _NET_WM_ICON)
if [[ "$icon" != _NET_WM_ICON\ =* ]]; then
    echo "FAIL: the window has no icon of its own: $icon"
    exit 1
fi
read -r -a words <<<"$(sed 's/^[^=]*= *//; s/,/ /g' <<<"$icon")"
sizes=() opaque=0 i=0
while [ $((i + 1)) -lt ${#words[@]} ]; do
    width=${words[i]} height=${words[i + 1]}
    sizes+=("${width}x${height}")
    for ((p = i + 2; p < i + 2 + width * height && p < ${#words[@]}; p++)); do
        [ $((words[p] >> 24)) -eq 255 ] && opaque=$((opaque + 1))
    done
    i=$((i + 2 + width * height))
done
[ "$i" -eq ${#words[@]} ] || fail "_NET_WM_ICON is cut short: ${#words[@]} words"
got=$(printf '%s\n' "${sizes[@]}" | sort -n | tr '\n' ' ')
want='16x16 24x24 32x32 48x48 64x64 128x128 '
[ "$got" = "$want" ] || fail "window icon sizes are '$got', not '$want'"
# A blank or see-through icon would carry the sizes and show nothing.
[ "$opaque" -gt 1000 ] || fail "the window icon has only $opaque opaque pixels"

[ "$failures" -eq 0 ] || exit 1
echo "window $window: $class_line; icon sizes $got"
