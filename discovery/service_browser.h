#pragma once

#include "discovery/avahi_qt_poll.h"
#include "discovery/resolve_queue.h"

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
//
// A host on the network may announce thousands of services to crowd the others out. So only
// MaxInFlight resolves and checks are open at once (the daemon refuses a client past 1,024
// objects), in the order of ResolveQueue, and one address is offered for at most
// EntriesPerAddress services: the rest it announces are resolved but neither checked nor
// offered.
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
    static constexpr int MaxInFlight = 32;
    static constexpr int EntriesPerAddress = 8;

    // False when a required daemon cannot be reached; Error() says why.
    bool Start(Daemon daemon = Daemon::Required);
    QString Error() const { return m_error; }
    void ResolveAll();
    // Waiting to be resolved, being resolved or being checked.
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
        QString shownName; // the name as offered: UTF-8 that the daemon may have cut, mended
        std::vector<Instance> instances;
        bool local = false;   // announced by this machine
        bool known = false;   // its host has answered for it before
        bool crowded = false; // its address had its fill of entries when it last resolved
        AvahiServiceResolver* resolver = nullptr;
        bool overIPv4 = false;
        bool resolveAgain = false;     // seen over IPv4 while checking what IPv6 gave
        ServiceCheck* check = nullptr; // asking the host, with what the resolve gave
        FoundServer resolved;
        QString countedAt; // the address whose entries it is one of, while checked or offered
    };
    static void onBrowse(AvahiServiceBrowser* browser, int interface, int protocol, int event,
                         const char* name, const char* domain, int flags, void* userdata);
    static void onResolve(AvahiServiceResolver* resolver, int interface, int protocol, int event,
                          const char* name, const char* domain, const char* host,
                          const void* address, quint16 port, void* txt, void* userdata);
    void checked(const QByteArray& name, bool answered);
    static void onClientState(AvahiClient* client, int state, void* userdata);
    bool connectToDaemon();
    void browse();
    void queue(const QByteArray& name, const Candidate& candidate);
    void startResolves();
    void resolve(const QByteArray& name, Candidate& candidate);
    bool countAt(Candidate& candidate, const QString& address);
    void uncount(Candidate& candidate);
    void forget(const QByteArray& name);

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    // By the name's bytes as announced: resolved again with exactly those.
    std::map<QByteArray, Candidate> m_candidates;
    ResolveQueue m_queue;
    int m_inFlight = 0;                 // resolvers and checks open
    std::map<QString, int> m_entriesAt; // by address
    QString m_error;
    Daemon m_daemon = Daemon::Required;
    QTimer m_retry;
};
