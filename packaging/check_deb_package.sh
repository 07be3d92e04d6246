#!/usr/bin/env bash
# Builds the .deb from a build tree into a scratch folder and checks its name, its control
# fields, that it carries exactly the installed files under /usr, that its program is hardened,
# and that lintian finds nothing but what the package's own overrides explain.
# Usage: check_deb_package.sh <cpack> <build dir> <application id> <version> <source dir> <hardened>
# where <hardened> is OFF for a sanitizer build, which has checks of its own instead.
set -euo pipefail
cpack=$1 build=$2 id=$3 version=$4 source=$5 hardened=$6

out=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-deb.XXXXXX")
trap 'rm -rf "$out"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log"
    exit 1
}

deb="$out/quillmoor_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
    echo "FAIL: no $(basename "$deb"); cpack made:"
    ls "$out"
    exit 1
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quillmoor ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb --field "$deb" Description | wc -l)" -ge 2 ] ||
    fail "Description has no long description"

# Libraries come from dpkg-shlibdeps; without it CPack silently keeps only the plugin package.
depends=$(field Depends)
for package in libc6 libstdc++6 libqt6core6 libqt6dbus6 libqt6widgets6 libuv1 qt6-qpa-plugins; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package: $depends"
done

[[ ", $(field Recommends)," == *", avahi-daemon,"* ]] ||
    fail "Recommends lacks avahi-daemon: $(field Recommends)"

# What dpkg -L lists once the package is installed: these files, and the folders that hold them.
contents=$(dpkg-deb --contents "$deb")
expected=(
    "etc/ufw/applications.d/quillmoor"
    "usr/bin/quillmoor"
    "usr/lib/firewalld/services/quillmoor.xml"
    "usr/lib/systemd/system/quillmoor-server.service"
    "usr/share/applications/$id.desktop"
    "usr/share/doc/quillmoor/changelog.gz"
    "usr/share/doc/quillmoor/copyright"
    "usr/share/icons/hicolor/256x256/apps/$id.png"
    "usr/share/icons/hicolor/48x48/apps/$id.png"
    "usr/share/icons/hicolor/scalable/apps/$id.svg"
    "usr/share/lintian/overrides/quillmoor"
    "usr/share/man/man1/quillmoor.1.gz"
    "usr/share/metainfo/$id.metainfo.xml"
)
files=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$contents" | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$files" != "$wanted" ]; then
    fail "the package's files differ from the expected list"
    diff <(echo "$wanted") <(echo "$files") || true
fi
folders=$(awk '$1 ~ /^d/ { sub(/^\.\//, "", $6); sub(/\/$/, "", $6); print $6 }' <<<"$contents")
while read -r folder; do
    [ "$folder" = . ] || grep -q "^$folder/" <<<"$files" || fail "the package has an empty /$folder"
done <<<"$folders"
grep -q '^-rwxr-xr-x .* \./usr/bin/quillmoor$' <<<"$contents" ||
    fail "/usr/bin/quillmoor is not executable in the package"

root="$out/root"
dpkg-deb --extract "$deb" "$root"
# Under /usr the unit is the repository's own, word for word, starting /usr/bin/quillmoor.
cmp -s "$source/packaging/quillmoor-server.service" \
    "$root/usr/lib/systemd/system/quillmoor-server.service" ||
    fail "the packaged unit differs from packaging/quillmoor-server.service"
# Built with Debian's hardening flags: full RELRO (read-only relocations, all bound at start),
# a stack protector and fortified library calls, found as lintian's hardening checks find them.
binary="$root/usr/bin/quillmoor"
if [ "$hardened" = ON ]; then
    readelf --program-headers --wide "$binary" | grep -q ' GNU_RELRO ' ||
        fail "/usr/bin/quillmoor has no RELRO segment"
    readelf --dynamic "$binary" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' ||
        fail "/usr/bin/quillmoor is not bound at start (no BIND_NOW)"
    symbols=$(readelf --dyn-syms --wide "$binary")
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "/usr/bin/quillmoor has no stack protector"
    grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" ||
        fail "/usr/bin/quillmoor calls no fortified functions"
else
    echo "a sanitizer build: its hardening is not checked"
fi
page=$(MANPATH="$root/usr/share/man" man -w quillmoor 2>&1) || true
[ "$page" = "$root/usr/share/man/man1/quillmoor.1.gz" ] || fail "man -w quillmoor gives: $page"

# The ufw profile is the administrator's to edit, so dpkg keeps changes to it on upgrade.
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null)" = \
    /etc/ufw/applications.d/quillmoor ] || fail "the ufw profile is not the package's conffile"
verdict=$(bash "$source/packaging/check_firewall_profiles.sh" \
    "$root/etc/ufw/applications.d/quillmoor" "$root/usr/lib/firewalld/services/quillmoor.xml" \
    "$root/usr/lib/systemd/system/quillmoor-server.service" 2>&1) ||
    fail "the packaged firewall profiles: $verdict"

placeholders=$(dpkg-deb --field "$deb" |
    grep -iE 'example\.(invalid|com|net|org)|\.(invalid|example)\b|@localhost' || true)
[ -z "$placeholders" ] || fail "placeholders in the control fields: $placeholders"

# Every override says why, on the comment line right above it; lintian's reasons show too.
overrides="$root/usr/share/lintian/overrides/quillmoor"
awk '/^quillmoor: / && previous !~ /^# ./ { print "FAIL: override without a reason: " $0; bad = 1 }
     { previous = $0 } END { exit bad }' "$overrides" || failures=$((failures + 1))
if ! findings=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
    fail "lintian finds errors or warnings"
fi
echo "$findings" | grep -v '^running with root privileges' || true
[ "$hardened" = ON ] && grep -E ' hardening-' <<<"$findings" &&
    fail "lintian finds the binary not hardened"
# A stale or mistyped override would hide nothing, and only say so at the info level.
grep -E '(unused|mismatched)-override' <<<"$findings" && fail "lintian overrides that match nothing"

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$deb") is complete; Depends: $depends"
