#pragma once

#include <QByteArray>
#include <QString>

struct sockaddr;

// The host a connection comes from, as a limit on connections per host counts it: an IPv4
// address, also when the dual-stack listener sees it as an IPv4-mapped IPv6 one, or the /64 an
// IPv6 address lies in, since a host is given a whole /64 and may take any address in it.
class PeerHost {
public:
    // An address of neither family gives a host that is not known.
    static PeerHost of(const sockaddr* address);

    bool isKnown() const { return !m_key.isEmpty(); }
    // 127.0.0.0/8 and ::1: this machine itself.
    bool isLoopback() const { return m_loopback; }
    // Equal for every connection from the same host: the 4 bytes of an IPv4 address or the 8 of
    // an IPv6 /64.
    const QByteArray& key() const { return m_key; }
    // "192.0.2.7", "2001:db8:1:2::/64"
    QString toString() const;

private:
    QByteArray m_key;
    bool m_loopback = false;
};
