#pragma once

#include "discovery/avahi_qt_poll.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiStringList;

// Announces a chat server on the network as a DNS-SD service, through the Avahi daemon, for as
// long as it lives. The server goes on without it: when the daemon is missing, stops or
// restarts, this says so once and announces again as soon as the daemon is back.
class ServiceAnnouncer : public QObject {
    Q_OBJECT
public:
    // How often the client count may be sent out again: each change goes to every listener
    // on the network.
    static constexpr int CountRefreshMs = 10000;
    // How soon a daemon that cannot be reached at all (no system bus) is tried again.
    static constexpr int RetryMs = 5000;

    explicit ServiceAnnouncer(QObject* parent = nullptr);
    ~ServiceAnnouncer() override;

    // Starts announcing the service on the port, named after this host, with the TLS port and
    // the key's code where the server takes TLS (tlsPort 0: it does not).
    void Announce(quint16 port, quint16 tlsPort = 0, const QString& keyCode = {});
    // The port announced, and the TXT record's entries ("key=value") for a client count.
    quint16 Port() const { return m_port; }
    QList<QByteArray> TxtEntries(int clients) const;
    // The number of connected clients the announcement carries; sent at most once every
    // CountRefreshMs, the newest count last.
    void setClientCount(int count);
    // The name the network knows the service by: Avahi's alternative after a clash.
    QString ServiceName() const { return m_name; }

signals:
    // A line for the server's log.
    void LogLine(const QString& line);
    void Announced(const QString& name);

private:
    static void onClientState(AvahiClient* client, int state, void* userdata);
    static void onGroupState(AvahiEntryGroup* group, int state, void* userdata);
    AvahiStringList* txtRecord(int clients) const;
    void connectToDaemon();
    void dropClient();
    void publish();
    void refreshCount();
    void unavailable(const QString& reason);

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QByteArray m_keyCode;
    QString m_name;
    int m_count = 0;
    int m_countSent = 0;
    bool m_saidUnavailable = false;
    QElapsedTimer m_sinceCountSent;
    QTimer m_countTimer;
    QTimer m_retryTimer;
};
