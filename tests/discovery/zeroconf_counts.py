"""Watches the client count a Quillmoor Chat server announces, with python3-zeroconf and no
Avahi daemon: prints each count seen, in order, one a line, for the given seconds."""
import sys
import time
import zeroconf

SERVICE = "_quillmoor._tcp.local."
seen = []


class Listener(zeroconf.ServiceListener):
    def note(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=3000)
        count = info.properties.get(b"clients") if info else None
        if count is not None and (not seen or seen[-1] != count):
            seen.append(count)
            print(count.decode(), flush=True)

    def add_service(self, zc, type_, name):
        self.note(zc, type_, name)

    def update_service(self, zc, type_, name):
        self.note(zc, type_, name)

    def remove_service(self, zc, type_, name):
        pass


zc = zeroconf.Zeroconf(interfaces=[sys.argv[1]])
zeroconf.ServiceBrowser(zc, SERVICE, Listener())
time.sleep(float(sys.argv[2]))
zc.close()
