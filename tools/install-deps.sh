#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillmoor Chat need, where
# they are missing. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config qt6-base-dev libuv1-dev libbenchmark-dev
          netcat-openbsd desktop-file-utils appstream librsvg2-bin dpkg-dev file
          clang libclang-rt-14-dev ngircd)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
# ngircd (only a yardstick for bench_fanout) is a service: none of them is to start here.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    own_policy=true
fi
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
if $own_policy; then "${as_root[@]}" rm -f "$policy"; fi
