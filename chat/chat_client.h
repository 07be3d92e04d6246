#pragma once

#include "chat/sent_lines.h"
#include "chat/server_trust.h"
#include "net/socket.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class ClientIntake;
class QTimer;

// The client without a window: connects to the server, over TLS where it can and trusting the
// server by the key it showed first, registers a handle with its first line, sends every line
// as typed and reports what to put in front of the session log. A window, a test or a fuzzer
// drives it and shows what the signals report.
class ChatClient : public QObject {
    Q_OBJECT
public:
    // A connect to a host that never answers would otherwise hang for minutes.
    static constexpr int ConnectTimeoutMs = 10000;
    // A block the server sends in one turn may reach us in several reads, and put in front one
    // by one its parts would read in reverse. Every block ends in CR LF, so text that does not
    // waits for the rest of its block, up to UnfinishedBlockMs from its first read (a lost
    // packet is sent again within about that, and nothing is held back for good). Text that
    // does end in CR LF may still be a block cut at an entry's end: reads this close together
    // are one block, as the server's turns for one client are at least 200 ms apart and a
    // 256 kbit/s link brings a full packet every 45 ms.
    static constexpr int BlockJoinMs = 100;
    static constexpr int UnfinishedBlockMs = 3000;
    // A block larger than this goes out by parts rather than wait in memory: what a session log
    // keeps at most.
    static constexpr qsizetype LargestHeldBlock = 4 * 1024 * 1024;

    // On a socket made by makeSocket, of whichever kind the caller runs on, in plain text.
    explicit ChatClient(const SocketMaker& makeSocket, QObject* parent = nullptr);
    // Encrypted where the server can: TLS first, on sockets made by makeTlsSocket, and the
    // plain socket only for a server that does not listen for TLS and has never shown a key.
    // A key is checked against the one known, and one seen first is remembered, in known.
    ChatClient(const SocketMaker& makePlainSocket, const SocketMaker& makeTlsSocket,
               KnownServers known, QObject* parent = nullptr);
    ~ChatClient() override;

    // Shows the status line and starts connecting, with no handle registered. TLS is tried on
    // tlsPort, when the server announced one, or else on the port after the chat port.
    void Connect(const QString& host, quint16 port, quint16 tlsPort = 0);
    // Closes whatever connection there is and connects again to the same host and port.
    void Reconnect();
    // The first line after connecting becomes the handle. Whether the line was taken: one that
    // cannot go out is reported by a line and should stay where the user typed it.
    bool Send(const QString& line);
    // Shows what has arrived and closes the connection.
    void Close();
    const QString& MyHandle() const { return m_myHandle; }
    // The connection being made or in use: its state, where it goes and, over TLS, the key.
    const Socket& Connection() const { return *m_socket; }

signals:
    // A status or error line, to be put in front of the session log followed by CR LF.
    void LineAdded(const QString& line);
    // Text from the server, to be put in front of the session log as it is, and its entries
    // that are not echoes of this client's own lines, newest first.
    void BlockArrived(const QString& block, const QStringList& othersEntries);
    // The handle the next line registers, chosen when that line is sent.
    void HandleChosen(const QString& handle);
    // Lines sent that may not have reached the server, to go back in front of the input.
    void LinesGivenBack(const QString& lines);
    // The connection was made, accepted, given up or lost, or another kind is being tried.
    void ConnectionChanged();

private:
    void watch(Socket* socket);
    void AddOutput(const QString& line);
    void startConnecting();
    void nothingListensForTls();
    void connectPlain();
    void connected();
    void acceptSecure();
    void refuseSecure(const QString& line);
    void sendHeld();
    void connectTimedOut();
    void sktClient_DataArrival();
    void showArrivedBlock();
    void giveBackLines(const QString& why);
    void sktClient_Error(const SocketError& error);
    void sktClient_PeerClosed();

    std::unique_ptr<Socket> sktClient;
    std::unique_ptr<Socket> sktSecure; // none for a client in plain text only
    Socket* m_socket;                  // the one of them in use
    std::optional<ServerTrust> m_trust;
    QString m_host;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0; // announced, or 0
    // Lines typed before a TLS server's key is checked wait here, so that none reaches a server
    // that is then refused, and none is lost when the plain socket is tried instead.
    bool m_holding = false;
    QStringList m_held;
    ClientIntake* m_intake; // paces reading, so that a server streaming without end costs little
    QTimer* tmConnectTimeout;
    QTimer* tmBlockJoin;
    QString m_statusLine;        // shown on every connect to the host and port given
    QString m_arriving;          // the block being joined, not shown yet
    QElapsedTimer m_arrivingAge; // since the first read of m_arriving
    bool m_welcomeDue = false;   // the connection's first text is the welcome, shown by itself
    SentLines m_sent;            // on this connection, and not yet shown back by the server
    bool m_connectionMade = false;
    QString m_myHandle;
};
