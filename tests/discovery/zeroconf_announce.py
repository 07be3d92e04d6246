"""Announces a Quillmoor Chat service with python3-zeroconf, with no Avahi daemon, for the
given seconds: as a server would, but with whatever address, ports and key code it is given.
    zeroconf_announce.py INTERFACE_ADDRESS NAME HOST ADDRESS PORT TLS_PORT KEY_CODE SECONDS"""
import socket
import sys
import time
import zeroconf

SERVICE = "_quillmoor._tcp.local."
interface, name, host, address, port, tls_port, key_code, seconds = sys.argv[1:9]

info = zeroconf.ServiceInfo(
    SERVICE, f"{name}.{SERVICE}", port=int(port), server=f"{host}.local.",
    addresses=[socket.inet_aton(address)],
    properties={"txtvers": "1", "clients": "0", "tls": tls_port, "key": key_code})
zc = zeroconf.Zeroconf(interfaces=[interface])
zc.register_service(info)
print("announced", flush=True)
time.sleep(float(seconds))
zc.unregister_service(info)
zc.close()
