#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillmoor Chat need, where
# they are missing. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config qt6-base-dev libuv1-dev libgnutls28-dev libbenchmark-dev
          openssl netcat-openbsd desktop-file-utils appstream librsvg2-bin dpkg-dev file
          clang libclang-rt-14-dev clang-format
          lintian man-db systemd xvfb x11-utils dbus-daemon
          iproute2 nftables ufw ncat socat
          libavahi-client-dev avahi-daemon dbus python3-zeroconf
          at-spi2-core python3-pyatspi openbox)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
