/*
 * Builds a DNS query for one service instance and puts it to a single host over a connected UDP
 * socket, reporting once whether the host answered. Start opens the socket, sends the query and
 * starts two timers: one repeats the query, the other gives up. Arriving datagrams go through
 * answersQuery, which matches them by the message id drawn in the constructor. Success, timeout
 * and setup failure all end in finish, which lets only the first outcome through.
 */
#include "discovery/service_check.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int MdnsPort = 5353;
constexpr quint16 TypeSrv = 33;
constexpr quint16 ClassIn = 1;

bool appendLabel(QByteArray& out, const QByteArray& label)
{
    // A DNS label is one length byte and then its text, so "_tcp" becomes 4 and four characters.
    // Lengths above 63 would set the top bits, which DNS reserves for compression pointers.
    if (label.isEmpty() || label.size() > 63)
        return false;
    out += char(label.size());
    out += label;
    return true;
}

void appendUint16(QByteArray& out, quint16 value)
{
    out += char(value >> 8);
    out += char(value & 0xff);
}

quint16 uint16At(const QByteArray& message, int at)
{
    // The quint8 casts keep a byte such as 0x84 from being sign-extended where char is signed. The
    // caller makes sure that at + 1 is inside the message.
    return quint16((quint8(message[at]) << 8) | quint8(message[at + 1]));
}
} // namespace

QByteArray srvQuery(quint16 id, const QByteArray& serviceName, const QByteArray& serviceType,
                    const QByteArray& domain)
{
    QByteArray query;
    appendUint16(query, id);
    appendUint16(query, 0); // a standard query
    appendUint16(query, 1); // one question
    appendUint16(query, 0);
    appendUint16(query, 0);
    appendUint16(query, 0);
    // The instance name is one label, dots and all; the type and domain are dotted.
    if (!appendLabel(query, serviceName))
        return {};
    // Empty parts, as from the trailing dot of "local.", are skipped: a zero length byte ends the
    // name, and that is added once below.
    for (const QByteArray& part : serviceType.split('.') + domain.split('.'))
        if (!part.isEmpty() && !appendLabel(query, part))
            return {};
    query += '\0';
    appendUint16(query, TypeSrv);
    appendUint16(query, ClassIn);
    return query;
}

bool answersQuery(const QByteArray& message, quint16 id)
{
    constexpr int HeaderSize = 12;
    constexpr quint16 IsResponse = 0x8000;
    constexpr quint16 ResponseCode = 0x000f;
    if (message.size() < HeaderSize || uint16At(message, 0) != id)
        return false;
    const quint16 flags = uint16At(message, 2);
    // Flags 0x8400 pass; 0x8183 fails on its response code 3. Offset 6 holds the answer count.
    return (flags & IsResponse) && (flags & ResponseCode) == 0 && uint16At(message, 6) > 0;
}

ServiceCheck::ServiceCheck(const QString& address, const QByteArray& serviceName,
                           const QByteArray& serviceType, const QByteArray& domain, QObject* parent)
    : QObject(parent), m_address(address),
      m_id(quint16(QRandomGenerator::global()->bounded(1, 0x10000)))
{
    m_query = srvQuery(m_id, serviceName, serviceType, domain);
    m_resend.setInterval(ResendMs);
    connect(&m_resend, &QTimer::timeout, this, &ServiceCheck::send);
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(TimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, [this] { finish(false); });
}

ServiceCheck::~ServiceCheck()
{
    // The notifier watches m_fd, so it goes before the descriptor is closed.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void ServiceCheck::Start()
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const QByteArray port = QByteArray::number(MdnsPort);
    if (m_query.isEmpty() ||
        ::getaddrinfo(m_address.toUtf8().constData(), port.constData(), &hints, &found) != 0) {
        // Reported from the event loop, as every other outcome is.
        QMetaObject::invokeMethod(
            this, [this] { finish(false); }, Qt::QueuedConnection);
        return;
    }
    m_fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connected, so that only the host's own answers are read.
    const bool connected = m_fd >= 0 && ::connect(m_fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        QMetaObject::invokeMethod(
            this, [this] { finish(false); }, Qt::QueuedConnection);
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ServiceCheck::readAnswers);
    send();
    m_resend.start();
    m_timeout.start();
}

void ServiceCheck::send()
{
    // A lost or refused datagram is asked again; only the timeout decides.
    [[maybe_unused]] const ssize_t sent =
        ::send(m_fd, m_query.constData(), size_t(m_query.size()), MSG_NOSIGNAL);
}

void ServiceCheck::readAnswers()
{
    char buffer[9000];
    ssize_t got;
    // Reads until recv fails, normally because nothing is waiting on the non-blocking socket;
    // datagrams that don't match are skipped.
    while ((got = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0)
        if (answersQuery(QByteArray::fromRawData(buffer, int(got)), m_id))
            return finish(true);
}

void ServiceCheck::finish(bool answered)
{
    // m_done is never reset, so Finished is emitted at most once per object.
    if (std::exchange(m_done, true))
        return;
    m_resend.stop();
    m_timeout.stop();
    // Still null when Start failed before creating it.
    if (m_notifier)
        m_notifier->setEnabled(false);
    emit Finished(answered);
}
