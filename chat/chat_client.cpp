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
    : QObject(parent), sktClient(makeSocket(0))
{
    // A child, so that whoever holds the client can find its socket by name.
    sktClient->setParent(this);
    sktClient->setObjectName(QStringLiteral("sktClient"));
    connect(sktClient.get(), &Socket::DataArrival, this, &ChatClient::sktClient_DataArrival);
    connect(sktClient.get(), &Socket::Error, this,
            [this](int, const SocketError& error) { sktClient_Error(error); });
    connect(sktClient.get(), &Socket::PeerClosed, this, &ChatClient::sktClient_PeerClosed);
    m_intake = new ClientIntake(*sktClient, {}, this);
    connect(sktClient.get(), &Socket::Connected, this, [this] {
        m_connectionMade = true;
        tmConnectTimeout->stop();
    });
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

ChatClient::~ChatClient() = default;

void ChatClient::AddOutput(const QString& line)
{
    showArrivedBlock(); // what arrived before this line stays below it
    emit LineAdded(line);
}

void ChatClient::startConnecting()
{
    m_sent.clear();
    m_connectionMade = false;
    m_welcomeDue = true;
    m_intake->Restart();
    sktClient->Connect();
    tmConnectTimeout->start();
}

void ChatClient::Connect(const QString& host, quint16 port)
{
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
    sktClient->Close();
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
    if (sktClient->State() != SocketState::Closed)
        sktClient->Close();
}

void ChatClient::connectTimedOut()
{
    const SocketState state = sktClient->State();
    if (state != SocketState::Resolving && state != SocketState::Connecting)
        return;
    sktClient->Close();
    AddOutput(errorLine(
        QStringLiteral("Connection timed out after %1 seconds").arg(ConnectTimeoutMs / 1000),
        SocketError::Cause::TimedOut));
    giveBackLines(notSentLine());
}

void ChatClient::sktClient_Error(const SocketError& error)
{
    AddOutput(errorLine(error.description, error.cause));
    giveBackLines(m_connectionMade ? mayNotHaveArrivedLine() : notSentLine());
}

void ChatClient::sktClient_PeerClosed()
{
    giveBackLines(mayNotHaveArrivedLine());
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
    if (!sktClient->SendData(line)) {
        AddOutput(notSentLine());
        return false;
    }
    m_sent.sent(line);
    return true;
}

void ChatClient::sktClient_DataArrival()
{
    QString text;
    sktClient->GetData(text);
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
