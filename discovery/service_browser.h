#pragma once

#include "discovery/avahi_qt_poll.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <map>
#include <vector>

class ServiceCheck;
struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

// A chat server found on the network and resolved.
struct FoundServer {
    QString name;    // the service name, as announced
    QString host;    // its host's name, under .local
    QString address; // numeric, so that connecting needs no name service
    quint16 port = 0;
    int clients = -1;    // -1 when the announcement does not carry the count
    quint16 tlsPort = 0; // 0 when it announces no TLS port
    QString keyCode;     // its key's code, empty when not announced

    bool operator==(const FoundServer&) const = default;
};

// Looks for chat servers announced on the network, through the Avahi daemon. A service seen
// is only a candidate: its host may have vanished without a word, so every candidate is
// resolved when found and again on ResolveAll, and offered only once its host itself has
// answered for it (the daemon's cache would answer for a host long gone).
class ServiceBrowser : public QObject {
    Q_OBJECT
public:
    explicit ServiceBrowser(QObject* parent = nullptr);
    ~ServiceBrowser() override;

    // Whether a missing daemon fails the start, or is waited for (and one that goes away
    // waited for again).
    enum class Daemon { Required, Awaited };
    // How soon a system bus that cannot be reached at all is tried again, when awaited.
    static constexpr int RetryMs = 5000;

    // False when a required daemon cannot be reached; Error() says why.
    bool Start(Daemon daemon = Daemon::Required);
    QString Error() const { return m_error; }
    void ResolveAll();
    int PendingResolves() const;

signals:
    void Resolved(const FoundServer& server);
    // Withdrawn, or failed to resolve: not to be offered any more.
    void Lost(const QString& name);
    // The daemon has reported every service it knew of when browsing began.
    void AllForNow();

private:
    struct Instance {
        int interface;
        int protocol;
        QByteArray domain;
    };
    struct Candidate {
        std::vector<Instance> instances;
        AvahiServiceResolver* resolver = nullptr;
        bool overIPv4 = false;
        ServiceCheck* check = nullptr; // asking the host, with what the resolve gave
        FoundServer resolved;
    };
    static void onBrowse(AvahiServiceBrowser* browser, int interface, int protocol, int event,
                         const char* name, const char* domain, void* userdata);
    static void onResolve(AvahiServiceResolver* resolver, int interface, int protocol, int event,
                          const char* name, const char* domain, const char* host,
                          const void* address, quint16 port, void* txt, void* userdata);
    void checked(const QString& name, bool answered);
    static void onClientState(AvahiClient* client, int state, void* userdata);
    bool connectToDaemon();
    void browse();
    void resolve(const QString& name, Candidate& candidate);
    void forget(const QString& name);

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    std::map<QString, Candidate> m_candidates;
    QString m_error;
    Daemon m_daemon = Daemon::Required;
    QTimer m_retry;
};
