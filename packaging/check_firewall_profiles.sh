#!/usr/bin/env bash
# Reads the ufw application profile with ufw's own parser, and checks the firewalld service
# file's XML and ports; both must open the ports the server's unit listens on, plain and TLS (the
# next one up unless --tls-port names it), and UDP 5353.
# Usage: check_firewall_profiles.sh <ufw profile> <firewalld service file> <server unit>
set -euo pipefail
ufw_profile=$1 firewalld_service=$2 unit=$3

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

port=$(sed -n 's/^ExecStart=.*--port \([0-9]*\).*/\1/p' "$unit")
[ -n "$port" ] || fail "no --port in the unit's ExecStart="
tls_port=$(sed -n 's/^ExecStart=.*--tls-port \([0-9]*\).*/\1/p' "$unit")
wanted="$port/tcp ${tls_port:-$((port + 1))}/tcp 5353/udp"

# ufw reads every file in its profiles folder; it gets a folder holding only ours. ufw's
# command itself needs root and reads /etc only, so its library is asked instead, as
# `ufw app info` would: a profile it cannot use is skipped with a warning.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-ufw.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$ufw_profile" "$scratch/quillmoor"
if ! ufw_ports=$(/usr/bin/python3 - "$scratch" 2>&1 <<'PY'
import gettext, sys
gettext.install("ufw")
import ufw.applications
profiles = ufw.applications.get_profiles(sys.argv[1])
if list(profiles) != ["Quillmoor"]:
    sys.exit("ufw reads the profiles %s" % list(profiles))
print(" ".join(sorted(ufw.applications.get_ports(profiles["Quillmoor"]))))
PY
); then
    fail "ufw does not read the profile: $ufw_ports"
elif [ "$ufw_ports" != "$(tr ' ' '\n' <<<"$wanted" | sort | xargs)" ]; then
    fail "the ufw profile opens '$ufw_ports', not '$wanted'"
fi

# firewalld's own checker needs the daemon's configuration; the file's shape is checked here:
# a <service> with a short name, a description and only port elements, each tcp or udp.
if ! firewalld_ports=$(/usr/bin/python3 - "$firewalld_service" 2>&1 <<'PY'
import sys
import xml.etree.ElementTree as ET
service = ET.parse(sys.argv[1]).getroot()
if service.tag != "service":
    sys.exit("the root element is <%s>, not <service>" % service.tag)
children = [child.tag for child in service]
if children.count("short") != 1 or children.count("description") != 1:
    sys.exit("a service needs one <short> and one <description>: %s" % children)
if set(children) - {"short", "description", "port"}:
    sys.exit("unexpected elements: %s" % children)
ports = []
for port in service.iter("port"):
    protocol, number = port.get("protocol"), port.get("port", "")
    if protocol not in ("tcp", "udp") or not number.isdigit() or not 0 < int(number) < 65536:
        sys.exit("bad port element: %s" % port.attrib)
    ports.append("%s/%s" % (number, protocol))
if not service.findtext("short").strip():
    sys.exit("the short name is empty")
print(" ".join(ports))
PY
); then
    fail "the firewalld service file: $firewalld_ports"
elif [ "$firewalld_ports" != "$wanted" ]; then
    fail "the firewalld service opens '$firewalld_ports', not '$wanted'"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the ufw profile and the firewalld service open $wanted"
