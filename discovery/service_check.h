#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

// Asks a server's host itself, with a unicast DNS query to its port 5353, whether it still
// announces the service. The Avahi daemon answers a resolve from its cache, and the cache
// outlives a host that vanished without a goodbye; the host's own answer does not.
class ServiceCheck : public QObject {
    Q_OBJECT
public:
    // How long the host has to answer, and how often the question is asked again meanwhile
    // (a datagram may be lost).
    static constexpr int TimeoutMs = 5000;
    static constexpr int ResendMs = 1000;

    // The address is numeric (an IPv6 link-local one with its interface); nothing is looked up.
    ServiceCheck(const QString& address, const QByteArray& serviceName,
                 const QByteArray& serviceType, const QByteArray& domain,
                 QObject* parent = nullptr);
    ~ServiceCheck() override;

    void Start();

signals:
    void Finished(bool answered);

private:
    void send();
    void readAnswers();
    void finish(bool answered);

    QString m_address;
    QByteArray m_query;
    quint16 m_id = 0;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_resend;
    QTimer m_timeout;
    bool m_done = false;
};

// The DNS question for a service instance's SRV record, with the given message id; empty when
// a label is too long for DNS.
QByteArray srvQuery(quint16 id, const QByteArray& serviceName, const QByteArray& serviceType,
                    const QByteArray& domain);
// Whether a DNS message answers the question with that id.
bool answersQuery(const QByteArray& message, quint16 id);
