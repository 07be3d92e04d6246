"""Looks for Quillmoor Chat servers with python3-zeroconf, with no Avahi daemon: the first one
found, as "<name> <address> <port> <txtvers> <clients>". Bounded to 10 s."""
import sys
import threading
import zeroconf

SERVICE = "_quillmoor._tcp.local."
found = threading.Event()
result = []


class Listener(zeroconf.ServiceListener):
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=3000)
        if info and not found.is_set():
            props = info.properties
            result.append(" ".join([name, info.parsed_addresses()[0], str(info.port),
                                    props.get(b"txtvers", b"-").decode(),
                                    props.get(b"clients", b"-").decode()]))
            found.set()

    def update_service(self, zc, type_, name):
        pass

    def remove_service(self, zc, type_, name):
        pass


zc = zeroconf.Zeroconf(interfaces=[sys.argv[1]])
zeroconf.ServiceBrowser(zc, SERVICE, Listener())
found.wait(10)
zc.close()
print(result[0] if result else "nothing")
