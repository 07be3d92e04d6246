#pragma once

#include "net/peer_host.h"
#include "net/shared_slice.h"
#include "net/socket_events.h"
#include "net/wire_decoder.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

struct addrinfo;
struct uv_getaddrinfo_s;
namespace SocketDetail {
struct Dialer;
struct Link;
struct Resolve;
struct WriteRequest;
} // namespace SocketDetail

// One TCP endpoint, event-driven: a client connection, a listener or an accepted connection.
// Events are always queued to the Qt event loop, never raised inside a call the caller is still
// in, and each carries the instance's index so that one handler can serve an array of them.
class SocketControl : public QObject {
    Q_OBJECT
public:
    enum StateValue {
        StateClosed = 0,
        StateListening = 2,
        StateResolving = 4,
        StateConnecting = 6,
        StateConnected = 7,
        StatePeerClosed = 8,
        StateError = 9,
    };

    // Every connection, made or accepted, probes a quiet peer and gives up on one that stopped
    // answering: the system's defaults never notice a machine that vanished while nothing was
    // said, and take some 15 minutes while text is waiting for it. A peer that is merely idle
    // answers the probes and stays.
    static constexpr int KeepAliveIdleSeconds = 30;
    static constexpr int KeepAliveIntervalSeconds = 10;
    static constexpr int KeepAliveProbes = 6;
    // Linux ends the probing early once this much time has passed unanswered, so it must not
    // be shorter than the probes take.
    static constexpr int UserTimeoutMs = 90000;
    static_assert(UserTimeoutMs >=
                  1000 * (KeepAliveIdleSeconds + KeepAliveIntervalSeconds * KeepAliveProbes));
    // A host with several addresses: the next is tried when the last one tried has not
    // answered in this long, while the earlier attempts go on; the first to connect wins.
    static constexpr int NextAttemptDelayMs = 250;
    // Text taken off a connection and not yet fetched with GetData: past this the connection is
    // read no further until it is fetched, so that what one arrival holds stays small however
    // fast the peer sends, even across thousands of connections read in one pass. The system's
    // buffers hold the rest, and TCP slows the sender.
    static constexpr qsizetype ReadAheadBytes = 64 * 1024;

    explicit SocketControl(int index = 0, QObject* parent = nullptr);
    ~SocketControl() override;

    QString RemoteHost;
    int RemotePort = 0;
    // The port to listen on (0 lets the system choose); after Listen, the port in use.
    int LocalPort = 0;
    // A listener's word, sent as it is, to a connection it must turn away before any instance
    // could take it because descriptors ran short; with none the connection is just closed.
    QString RefusalWhenShort;
    // The IP addresses to listen on, each only on itself; none listens on every address of the
    // machine, IPv6 and IPv4 on one socket.
    QStringList LocalAddresses;

    int Index() const { return m_index; }
    // Events go to handler too, without a signal connection; it must outlive this instance.
    void SetEventHandler(SocketEvents* handler) { m_handler = handler; }
    int State() const { return m_state; }

    void Connect();
    bool Listen();
    void Accept(quint64 requestID);
    // For a listener: where a connection request comes from, and turning it away with a word of
    // why, sent as it is before the connection closes in order. Not known for a request that is
    // gone.
    PeerHost RequestHost(quint64 requestID) const;
    void Refuse(quint64 requestID, const QString& text);
    // Whether the text was taken: queued while the connection is being made, refused while
    // closed or after the peer left or an error, so nothing then goes on the wire.
    bool SendData(const QString& text);
    // The same for bytes already UTF-8, in this order, in one write and without a copy: each
    // slice is held until the system has taken it, however long the peer takes to read.
    bool SendData(SharedSlices slices);
    void GetData(QString& text);
    // Stop and start taking bytes off a connected socket: while paused the system's buffers fill
    // and TCP slows the sender; nothing is lost. Text already taken still arrives. False when not
    // connected, or when the system refused (the failure is then raised as Error).
    bool PauseReading();
    bool ResumeReading();
    bool ReadingPaused() const { return m_readingPaused; }
    void Close();
    // Closes at once with a reset, dropping whatever text is still queued: for a peer that has
    // stopped reading, whose queue would otherwise be let out first and never be.
    void Drop();
    // Bytes handed to SendData that the system has not taken yet; they grow while a peer does
    // not read.
    qint64 QueuedBytes() const;
    // The peer's address and port ("192.0.2.7:50312", "[2001:db8::7]:50312"), or empty when not
    // connected.
    QString PeerAddress() const;
    // After PeerClosed: whether the peer reset the connection rather than closing it.
    bool PeerWasReset() const { return m_peerReset; }
    // The description of the latest Error, for a caller that must report a failed Listen at once.
    QString LastError() const { return m_lastError; }

signals:
    void ConnectionRequest(int index, quint64 requestID);
    void DataArrival(int index, qint64 bytesTotal);
    // A connection started with Connect is made; text queued meanwhile has gone out.
    void Connected(int index);
    void PeerClosed(int index);
    void Error(int index, const QString& Description);

private:
    friend struct SocketDetail::Link;
    friend struct SocketDetail::Resolve;
    friend struct SocketDetail::WriteRequest;

    void onResolved(int status, addrinfo* addresses);
    void startNextAttempt();
    void onAttemptDone(SocketDetail::Link* link, int status);
    void beginStream();
    bool listenEverywhere(int& error);
    QString listenOn(const QString& address);
    void onIncomingConnection(SocketDetail::Link* listening, int status);
    void onReceived(const char* bytes, qsizetype length);
    void onPeerGone(bool reset);
    void onFailed(int code);
    void write(const QByteArray& bytes);
    void write(SharedSlices slices);
    void finishWrite(int error);
    void fetched();
    void queueDataArrival();
    void raiseError(const QString& description);
    void stopDialing();
    void startOver();
    template <typename Emit> void queueEvent(Emit emitEvent);

    int m_index;
    SocketEvents* m_handler = nullptr;
    int m_state = StateClosed;
    quint64 m_generation = 0; // events queued for an earlier connection are dropped
    SocketDetail::Link* m_link = nullptr;
    std::vector<SocketDetail::Link*> m_moreListeners; // for the LocalAddresses after the first
    SocketDetail::Resolve* m_resolve = nullptr;
    std::unique_ptr<SocketDetail::Dialer> m_dialer; // only while connecting
    QByteArray m_outgoingWhileConnecting;
    WireDecoder m_decoder;
    QString m_received;
    qint64 m_receivedBytes = 0;
    bool m_dataArrivalQueued = false;
    bool m_peerReset = false;
    bool m_readingPaused = false;
    bool m_readAheadFull = false; // not read until GetData takes what was read ahead
    QString m_lastError;
};
