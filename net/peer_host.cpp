/*
 * Reduces a socket address to a short key that stands for one host and turns that key back into
 * text, telling the families apart by the key's length.
 */
#include "net/peer_host.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {
constexpr int Ipv4Bytes = 4;
constexpr int Ipv6PrefixBytes = 8;
} // namespace

PeerHost PeerHost::of(const sockaddr* address)
{
    PeerHost host;
    const unsigned char* ipv4 = nullptr;
    if (address->sa_family == AF_INET) {
        ipv4 = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
            ipv4 = &ipv6.s6_addr[16 - Ipv4Bytes];
        } else {
            host.m_key = QByteArray(reinterpret_cast<const char*>(ipv6.s6_addr), Ipv6PrefixBytes);
            // Tested on the whole address: the 8-byte key of ::1 is all zeros and no longer shows
            // it.
            host.m_loopback = IN6_IS_ADDR_LOOPBACK(&ipv6);
        }
    }
    if (ipv4) {
        host.m_key = QByteArray(reinterpret_cast<const char*>(ipv4), Ipv4Bytes);
        host.m_loopback = ipv4[0] == 127;
    }
    return host;
}

QString PeerHost::toString() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (m_key.size() == Ipv4Bytes) {
        inet_ntop(AF_INET, m_key.constData(), text, sizeof text);
        return QString::fromLatin1(text);
    }
    if (m_key.size() == Ipv6PrefixBytes) {
        // The lower 8 bytes stay zero, so 2001:db8:1:2::5 prints as 2001:db8:1:2::/64.
        in6_addr prefix{};
        std::memcpy(prefix.s6_addr, m_key.constData(), Ipv6PrefixBytes);
        inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return QString::fromLatin1(text) + QStringLiteral("/64");
    }
    return {};
}
