#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks that every file lands where the desktop
# looks for it, and nothing else is installed.
# Usage: check_install_layout.sh <cmake> <build dir> <application id>
set -euo pipefail
cmake=$1 build=$2 id=$3

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

expected=(
    "bin/quillmoor"
    "share/applications/$id.desktop"
    "share/icons/hicolor/256x256/apps/$id.png"
    "share/icons/hicolor/48x48/apps/$id.png"
    "share/icons/hicolor/scalable/apps/$id.svg"
    "share/metainfo/$id.metainfo.xml"
)
actual=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$actual" != "$wanted" ]; then
    fail "installed files differ from the expected layout"
    diff <(echo "$wanted") <(echo "$actual") || true
fi

binary="$prefix/bin/quillmoor"
[ -x "$binary" ] || fail "bin/quillmoor is not executable"
[ "$(head -c 4 "$binary" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] ||
    fail "bin/quillmoor is not an ELF executable"

# The launcher must start exactly what bin/ holds, and name the icon the theme holds.
desktop="$prefix/share/applications/$id.desktop"
if [ -f "$desktop" ]; then
    grep -qx 'Exec=quillmoor' "$desktop" || fail "the launcher's Exec= is not plain quillmoor"
    grep -qx "Icon=$id" "$desktop" || fail "the launcher's Icon= is not $id"
fi

# Width and height are the two big-endian words after the PNG signature and IHDR header.
for size in 48 256; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [ -f "$png" ] || continue
    read -r -a bytes <<<"$(od -An -tu1 -j16 -N8 "$png")"
    width=$(((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]))
    height=$(((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]))
    [ "$width" -eq "$size" ] && [ "$height" -eq "$size" ] ||
        fail "${size}x${size} icon is ${width}x${height}"
done

# Checks the metainfo against the installed launcher and icons together.
appstreamcli validate-tree --no-net --strict "$prefix" || fail "appstreamcli validate-tree"

[ "$failures" -eq 0 ] || exit 1
echo "install layout in $prefix is complete"
