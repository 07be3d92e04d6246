#include "chat/chat_client.h"

#include "chat/client_intake.h"
#include "chat/connect_advice.h"
#include "chat/protocol_texts.h"

#include <QStringBuilder>
#include <QTimer>

namespace {
QString notSentLine()
{
    return QStringLiteral("Error: Not connected, the line was not sent");
}

QString mayNotHaveArrivedLine()
{
    return QStringLiteral(
        "Error: These lines may not have arrived; they are back in the input box");
}

QString errorLine(const QString& failure, SocketError::Cause cause)
{
    return QStringLiteral("Error: ") + failure + QStringLiteral(". ") + adviceFor(cause);
}
} // namespace

ChatClient::ChatClient(const SocketMaker& makeSocket, QObject* parent)
    : ChatClient(makeSocket, SocketMaker(), KnownServers(QString()), parent)
{
}

ChatClient::ChatClient(const SocketMaker& makePlainSocket, const SocketMaker& makeTlsSocket,
                       KnownServers known, QObject* parent)
    : QObject(parent), sktClient(makePlainSocket(0))
{
    // Children, so that whoever holds the client can find its sockets by name.
    sktClient->setObjectName(QStringLiteral("sktClient"));
    watch(sktClient.get());
    if (makeTlsSocket) {
        sktSecure = makeTlsSocket(0);
        sktSecure->setObjectName(QStringLiteral("sktSecure"));
        watch(sktSecure.get());
        m_trust.emplace(std::move(known));
    }
    m_socket = sktClient.get();
    m_intake = new ClientIntake(*m_socket, {}, this);
    tmConnectTimeout = new QTimer(this);
    tmConnectTimeout->setObjectName(QStringLiteral("tmConnectTimeout"));
    tmConnectTimeout->setSingleShot(true);
    // A coarse timer may fire 5 % early; the line says ten seconds.
    tmConnectTimeout->setTimerType(Qt::PreciseTimer);
    tmConnectTimeout->setInterval(ConnectTimeoutMs);
    connect(tmConnectTimeout, &QTimer::timeout, this, &ChatClient::connectTimedOut);
    tmBlockJoin = new QTimer(this);
    tmBlockJoin->setObjectName(QStringLiteral("tmBlockJoin"));
    tmBlockJoin->setSingleShot(true);
    connect(tmBlockJoin, &QTimer::timeout, this, &ChatClient::showArrivedBlock);
}

// Only the socket in use is heard: the other one's last events are of a connection given up.
void ChatClient::watch(Socket* socket)
{
    socket->setParent(this);
    connect(socket, &Socket::DataArrival, this, [this, socket] {
        if (socket == m_socket)
            sktClient_DataArrival();
    });
    connect(socket, &Socket::Error, this, [this, socket](int, const SocketError& error) {
        if (socket == m_socket)
            sktClient_Error(error);
    });
    connect(socket, &Socket::PeerClosed, this, [this, socket] {
        if (socket == m_socket)
            sktClient_PeerClosed();
    });
    connect(socket, &Socket::Connected, this, [this, socket] {
        if (socket == m_socket)
            connected();
    });
}

ChatClient::~ChatClient() = default;

void ChatClient::AddOutput(const QString& line)
{
    showArrivedBlock(); // what arrived before this line stays below it
    emit LineAdded(line);
}

void ChatClient::startConnecting()
{
    m_sent.clear();
    m_held.clear();
    m_connectionMade = false;
    m_welcomeDue = true;
    m_socket = sktSecure ? sktSecure.get() : sktClient.get();
    if (sktSecure) {
        m_holding = true;
        m_socket->RemoteHost = m_host;
        // The last port has none after it.
        m_socket->RemotePort =
            m_tlsPort != 0 ? m_tlsPort : quint16(m_port == 65535 ? 0 : m_port + 1);
        if (m_socket->RemotePort == 0) {
            nothingListensForTls();
            return;
        }
    }
    m_intake->Restart(*m_socket);
    m_socket->Connect();
    tmConnectTimeout->start();
    emit ConnectionChanged();
}

void ChatClient::nothingListensForTls()
{
    m_holding = false;
    if (m_trust->MayUsePlainText(m_host)) {
        connectPlain();
        return;
    }
    tmConnectTimeout->stop();
    AddOutput(m_trust->NoTlsAnswerLine(m_host, m_socket->RemotePort));
    giveBackLines(notSentLine());
    emit ConnectionChanged();
}

// The server does not listen for TLS and has never shown a key: it is one from before
// encryption, or a plain TCP peer, and is spoken to as one.
void ChatClient::connectPlain()
{
    m_socket->Close();
    m_socket = sktClient.get();
    m_intake->Restart(*m_socket);
    m_socket->Connect();
    tmConnectTimeout->start();
    sendHeld(); // queued on the plain socket, as if typed there
    emit ConnectionChanged();
}

void ChatClient::connected()
{
    tmConnectTimeout->stop();
    if (m_socket == sktSecure.get()) {
        acceptSecure();
        return;
    }
    m_connectionMade = true;
    emit ConnectionChanged();
}

void ChatClient::acceptSecure()
{
    const ServerTrust::Judgement judgement =
        m_trust->Judge(m_host, m_port, m_socket->PeerKeyHash());
    if (judgement.verdict == ServerTrust::Verdict::Replaced) {
        refuseSecure(judgement.errorLine);
        return;
    }
    m_connectionMade = true;
    if (!judgement.errorLine.isEmpty())
        AddOutput(judgement.errorLine);
    sendHeld();
    emit ConnectionChanged();
}

// Nothing typed has gone to the server: it goes back to the input.
void ChatClient::refuseSecure(const QString& line)
{
    tmConnectTimeout->stop();
    m_holding = false;
    m_held.clear();
    m_socket->Close();
    AddOutput(line);
    giveBackLines(notSentLine());
    emit ConnectionChanged();
}

void ChatClient::sendHeld()
{
    m_holding = false;
    for (const QString& line : std::exchange(m_held, {}))
        m_socket->SendData(line);
}

void ChatClient::Connect(const QString& host, quint16 port, quint16 tlsPort)
{
    m_host = host;
    m_port = port;
    m_tlsPort = tlsPort;
    sktClient->RemoteHost = host;
    sktClient->RemotePort = port;
    // Built in one piece rather than by a copy at each +.
    m_statusLine = Protocol::LineEnd % QLatin1StringView("Connecting on ") % host %
                   QLatin1StringView(", port ") % QString::number(port) % Protocol::LineEnd;
    AddOutput(m_statusLine);
    startConnecting();
    m_myHandle = Protocol::UnknownHandle;
}

void ChatClient::Reconnect()
{
    m_socket->Close();
    // Lines on a made connection go out before it closes; queued ones never went.
    if (!m_connectionMade)
        giveBackLines(notSentLine());
    AddOutput(m_statusLine);
    startConnecting();
    m_myHandle = Protocol::UnknownHandle;
}

void ChatClient::Close()
{
    showArrivedBlock();
    tmConnectTimeout->stop();
    m_holding = false;
    if (m_socket->State() != SocketState::Closed)
        m_socket->Close();
    emit ConnectionChanged();
}

void ChatClient::connectTimedOut()
{
    const SocketState state = m_socket->State();
    if (state != SocketState::Resolving && state != SocketState::Connecting)
        return;
    m_socket->Close();
    m_holding = false;
    // A known server whose TLS port does not answer is no reason to speak plain text: say why
    // nothing is tried on the plain port.
    if (m_socket == sktSecure.get() && !m_trust->MayUsePlainText(m_host))
        AddOutput(m_trust->NoTlsAnswerLine(m_host, m_socket->RemotePort));
    else
        AddOutput(errorLine(
            QStringLiteral("Connection timed out after %1 seconds").arg(ConnectTimeoutMs / 1000),
            SocketError::Cause::TimedOut));
    giveBackLines(notSentLine());
    emit ConnectionChanged();
}

void ChatClient::sktClient_Error(const SocketError& error)
{
    if (m_socket == sktSecure.get() && !m_connectionMade &&
        error.cause == SocketError::Cause::Refused && error.tls == SocketError::Tls::None) {
        nothingListensForTls();
        return;
    }
    m_holding = false;
    tmConnectTimeout->stop();
    AddOutput(errorLine(error.description, error.cause));
    giveBackLines(m_connectionMade ? mayNotHaveArrivedLine() : notSentLine());
    emit ConnectionChanged();
}

void ChatClient::sktClient_PeerClosed()
{
    m_holding = false;
    giveBackLines(mayNotHaveArrivedLine());
    emit ConnectionChanged();
}

void ChatClient::giveBackLines(const QString& why)
{
    // Lines typed while connecting waited for a connection that did not come; lines sent on a
    // connection that failed may have been lost on the way unless the server showed them back.
    // Either way they go back in front of the input, as they would have gone on the wire, so
    // nothing typed is lost.
    showArrivedBlock(); // an echo may be in what arrived last
    const QString lines = m_sent.takeUnechoed();
    if (lines.isEmpty())
        return;
    emit LinesGivenBack(lines);
    AddOutput(why);
}

bool ChatClient::Send(const QString& line)
{
    if (m_myHandle == Protocol::UnknownHandle) {
        m_myHandle = line;
        emit HandleChosen(m_myHandle);
    }
    if (m_holding) {
        m_held.append(line);
        m_sent.sent(line);
        return true;
    }
    if (!m_socket->SendData(line)) {
        AddOutput(notSentLine());
        return false;
    }
    m_sent.sent(line);
    return true;
}

void ChatClient::sktClient_DataArrival()
{
    QString text;
    m_socket->GetData(text);
    m_intake->Took(text.size());
    if (m_arriving.isEmpty())
        m_arrivingAge.start();
    m_arriving += text;
    if (m_welcomeDue) {
        // The welcome has no line end; it is shown by itself, even when the first block comes
        // in the same read.
        if (m_arriving.startsWith(Protocol::WelcomeText)) {
            m_welcomeDue = false;
            tmBlockJoin->stop();
            m_arriving.remove(0, Protocol::WelcomeText.size());
            m_arrivingAge.start();
            // No entry, so no echo: what was sent is not matched against it.
            emit BlockArrived(Protocol::WelcomeText, {});
        } else if (!Protocol::WelcomeText.startsWith(m_arriving)) {
            m_welcomeDue = false;
        }
    }
    if (m_arriving.isEmpty())
        return;
    if (m_arriving.size() >= LargestHeldBlock)
        showArrivedBlock();
    else if (m_arriving.endsWith(Protocol::LineEnd))
        tmBlockJoin->start(BlockJoinMs);
    else
        tmBlockJoin->start(int(qMax<qint64>(0, UnfinishedBlockMs - m_arrivingAge.elapsed())));
}

// Where two turns' blocks arrive in one read (after a lost packet held the first back until
// the second came), nothing on the wire tells where one ends: both end in CR LF. They are
// shown as one block, the older turn's entries above the newer's.
void ChatClient::showArrivedBlock()
{
    tmBlockJoin->stop();
    if (m_arriving.isEmpty())
        return;
    const QString block = std::exchange(m_arriving, {});
    emit BlockArrived(block, m_sent.arrived(block));
}
