#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks that every file lands where the desktop,
# man and systemd look for it, and nothing else is installed.
# Usage: check_install_layout.sh <cmake> <build dir> <application id> <source dir>
set -euo pipefail
cmake=$1 build=$2 id=$3 source=$4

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
    "etc/ufw/applications.d/quillmoor"
    "lib/firewalld/services/quillmoor.xml"
    "lib/systemd/system/quillmoor-server.service"
    "share/applications/$id.desktop"
    "share/doc/quillmoor/changelog.gz"
    "share/doc/quillmoor/copyright"
    "share/icons/hicolor/256x256/apps/$id.png"
    "share/icons/hicolor/48x48/apps/$id.png"
    "share/icons/hicolor/scalable/apps/$id.svg"
    "share/lintian/overrides/quillmoor"
    "share/man/man1/quillmoor.1.gz"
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

# Compressed as Debian's tools do (gzip -9n): no file name (flag 8) or time stamp in the header,
# and the best-compression mark.
for gz in share/man/man1/quillmoor.1.gz share/doc/quillmoor/changelog.gz; do
    [ -f "$prefix/$gz" ] || continue
    read -r -a header <<<"$(od -An -tu1 -N10 "$prefix/$gz")"
    [ "${header[0]} ${header[1]} ${header[2]}" = "31 139 8" ] || fail "$gz is not gzip"
    [ $((header[3] & 8)) -eq 0 ] || fail "$gz stores a file name"
    [ "${header[4]}${header[5]}${header[6]}${header[7]}" = 0000 ] || fail "$gz stores a time stamp"
    [ "${header[8]}" -eq 2 ] || fail "$gz is not compressed with -9"
done

# man finds the page under the prefix, and groff formats it without a complaint.
page=$(MANPATH="$prefix/share/man" man -w quillmoor 2>&1) || true
[ "$page" = "$prefix/share/man/man1/quillmoor.1.gz" ] || fail "man -w quillmoor gives: $page"
complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$prefix/share/man/man1/quillmoor.1.gz" 2>&1 >/dev/null) || fail "man cannot format the page"
[ -z "$complaints" ] || fail "groff complains about the page: $complaints"

# The copyright file carries the repository's own licence, word for word.
copyright="$prefix/share/doc/quillmoor/copyright"
if [ -f "$copyright" ]; then
    head -n1 "$copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright is not in the machine-readable format"
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$copyright" ||
        fail "copyright does not name the LICENSE's holders"
    # The text under the last License: Expat line is the stand-alone licence paragraph.
    licence=$(awk '/^License: Expat$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' \
        "$copyright" | sed 's/^ //; s/^\.$//')
    diff <(sed -n '/^Permission/,$p' "$source/LICENSE") <(echo "$licence") >/dev/null ||
        fail "copyright's licence text differs from LICENSE"
fi

# The unit starts the program this prefix holds; systemd accepts it, finds the manual page that
# its Documentation= names, and rates its sandbox as tight.
unit="$prefix/lib/systemd/system/quillmoor-server.service"
if [ -f "$unit" ]; then
    grep -qx "ExecStart=$prefix/bin/quillmoor --server --port 1212" "$unit" ||
        fail "the unit does not start $prefix/bin/quillmoor: $(grep '^ExecStart=' "$unit")"
    verdict=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1) ||
        fail "systemd-analyze verify: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify says: $verdict"
    # Its sandbox, as systemd rates the unit's exposure from 0 (none) to 10: at most 2.5.
    exposure=$(systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1) ||
        fail "the unit's exposure is above 2.5: $(grep -E '^(✗|→)' <<<"$exposure")"
    grep -q '^→ Overall exposure level' <<<"$exposure" ||
        fail "systemd-analyze security gave no exposure level: $exposure"
    grep '^→ Overall exposure level' <<<"$exposure" || true
fi

# The firewall profiles as installed open the port the installed unit listens on.
verdict=$(bash "$source/packaging/check_firewall_profiles.sh" \
    "$prefix/etc/ufw/applications.d/quillmoor" "$prefix/lib/firewalld/services/quillmoor.xml" \
    "$unit" 2>&1) || fail "the installed firewall profiles: $verdict"

# Until the project has a public home, nothing installed may point at a made-up one.
placeholders=$(cd "$prefix" && find . -type f -printf '%P\n' | while read -r file; do
    { zcat -f "$file" | grep -aoiE \
        '[[:alnum:].-]*(example\.(invalid|com|net|org)|\.(invalid|example)\b|@localhost)|lorem ipsum|changeme'
        zcat -f "$file" | grep -aoE '\b(TODO|FIXME)\b'; } | sed "s|^|$file: |" || true
done)
[ -z "$placeholders" ] || fail "placeholders in the installed files: $placeholders"

# Checks the metainfo against the installed launcher and icons together.
appstreamcli validate-tree --no-net --strict "$prefix" || fail "appstreamcli validate-tree"

[ "$failures" -eq 0 ] || exit 1
echo "install layout in $prefix is complete"
