"""A hostile host for the discovery cases, with python3-zeroconf and no Avahi daemon: announces
COUNT services of the chat's type under names of its choosing, all on its own addresses, over
IPv4 and IPv6, answers queries for them, and ends by itself after SECONDS.
    zeroconf_flood.py IPV4_ADDRESS IPV6_ADDRESS COUNT SECONDS [NAME HOST]
With NAME and HOST, announces one service of that name on that host name instead, as a look-alike
of another's would be. Prints "announced" once every service has been sent out once."""
import asyncio
import sys

import zeroconf
from zeroconf.asyncio import AsyncZeroconf
from zeroconf import ServiceInfo
from zeroconf._protocol.outgoing import DNSOutgoing

SERVICE = "_quillmoor._tcp.local."
RESPONSE = 0x8400  # a response, authoritative
BATCH = 25  # services per announcement; one announcement may take several packets
PER_SECOND = 1000


def services(addresses, count, name=None, host=None):
    # Names like servers' own, each claiming another host, so that no two share a name.
    names = [name] if name else [f"Quillmoor Chat on host{i}" for i in range(count)]
    for i, each in enumerate(names):
        yield ServiceInfo(SERVICE, f"{each}.{SERVICE}",
                          parsed_addresses=addresses, port=1000 + i % 30000,
                          properties={"txtvers": "1", "clients": "0"},
                          server=f"{host or 'flood'}.local.")


async def main(addresses, count, seconds, name=None, host=None):
    zc = AsyncZeroconf(interfaces=zeroconf.InterfaceChoice.All, ip_version=zeroconf.IPVersion.All)
    await zc.zeroconf.async_wait_for_start()
    infos = list(services(addresses, count, name, host))
    for info in infos:
        zc.zeroconf.registry.async_add(info)
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    for start in range(0, len(infos), BATCH):
        out = DNSOutgoing(RESPONSE)
        for info in infos[start:start + BATCH]:
            zc.zeroconf._add_broadcast_answer(out, info, None)
        zc.zeroconf.async_send(out)
        await asyncio.sleep(BATCH / PER_SECOND)
    print("announced", flush=True)
    await asyncio.sleep(max(0.0, end - loop.time()))
    # Gone without a goodbye, as a hostile host may be: what it announced ages out.
    await zc.async_close()


asyncio.run(main(sys.argv[1:3], int(sys.argv[3]), float(sys.argv[4]), *sys.argv[5:7]))
