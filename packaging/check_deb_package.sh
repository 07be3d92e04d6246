#!/usr/bin/env bash
# Builds the .deb from a build tree into a scratch folder and checks its name, its control
# fields and that it carries the installed files under /usr.
# Usage: check_deb_package.sh <cpack> <build dir> <application id> <version>
set -euo pipefail
cpack=$1 build=$2 id=$3 version=$4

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
for package in libc6 libstdc++6 libqt6core6 libqt6widgets6 libuv1 qt6-qpa-plugins; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package: $depends"
done

contents=$(dpkg-deb --contents "$deb")
for path in \
    "usr/bin/quillmoor" \
    "usr/share/applications/$id.desktop" \
    "usr/share/icons/hicolor/scalable/apps/$id.svg" \
    "usr/share/icons/hicolor/48x48/apps/$id.png" \
    "usr/share/icons/hicolor/256x256/apps/$id.png" \
    "usr/share/metainfo/$id.metainfo.xml"; do
    grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path"
done
grep -q '^-rwxr-xr-x .* \./usr/bin/quillmoor$' <<<"$contents" ||
    fail "/usr/bin/quillmoor is not executable in the package"

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$deb") is complete; Depends: $depends"
