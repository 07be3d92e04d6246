#include "client/frm_client.h"

#include "chat/global_vars.h"
#include "chat/protocol_texts.h"
#include "net/socket_control.h"
#include "ui/form_controls.h"
#include "ui/newest_first_box.h"
#include "ui/twips.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <limits>

namespace {
// The title bar would swallow "[*]" as Qt's modified-marker; doubled, it shows as typed.
QString captionFor(const QString& handle)
{
    QString shown = handle;
    shown.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return QStringLiteral("Quillmoor Chat - ") + shown;
}

// gPort holds a port's 16 bits. Read unsigned, a port above 32767, such as the system picks for
// a listener on port 0, survives the trip; the start window only ever stores 1 to 32767.
int portNumber()
{
    return quint16(gPort);
}

QString notSentLine()
{
    return QStringLiteral("Error: Not connected, the line was not sent");
}

QString mayNotHaveArrivedLine()
{
    return QStringLiteral(
        "Error: These lines may not have arrived; they are back in the input box");
}
} // namespace

frmClient::frmClient(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Quillmoor Chat Client"));
    setFixedSize(Twips::size(4320, 4350));

    txtOutput = placeControl<NewestFirstBox>(this, "txtOutput", Twips::rect(120, 360, 4095, 2055));
    txtInput = placeControl<QLineEdit>(this, "txtInput", Twips::rect(120, 2760, 4095, 855));
    // A pasted line goes out whole; the default limit would cut it at 32767 characters.
    txtInput->setMaxLength(std::numeric_limits<int>::max());
    Label1 = placeControl<QLabel>(this, "Label1", Twips::rect(120, 2520, 1575, 375),
                                  QStringLiteral("Input"));
    Label2 = placeControl<QLabel>(this, "Label2", Twips::rect(120, 120, 615, 255),
                                  QStringLiteral("Session"));
    cmdSend = placeControl<QPushButton>(this, "cmdSend", Twips::rect(120, 3720, 1335, 495),
                                        QStringLiteral("Send"));
    cmdSend->setDefault(true);
    cmdClose = placeControl<QPushButton>(this, "cmdClose", Twips::rect(2880, 3720, 1335, 495),
                                         QStringLiteral("Close"));
    cmdConnect = placeControl<QPushButton>(this, "cmdConnect", Twips::rect(1560, 3720, 1215, 495),
                                           QStringLiteral("Connect"));
    // The "Input" label reaches down into the input box: its text sits at the top, clear of it.
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->lower();
    // Nothing stands right of "Session": let it grow to fit the desktop's font, never clip it.
    Label2->resize(qMax(Label2->width(), Label2->sizeHint().width()), Label2->height());

    // A screen reader names each box after its label.
    Label1->setBuddy(txtInput);
    Label2->setBuddy(txtOutput);

    setTabChain({txtOutput, txtInput, cmdSend, cmdClose, cmdConnect});
    txtOutput->setFocus();

    connect(cmdSend, &QPushButton::clicked, this, &frmClient::cmdSend_Click);
    // Enter in the input box presses "Send", as a default button would.
    connect(txtInput, &QLineEdit::returnPressed, this, &frmClient::cmdSend_Click);
    connect(cmdConnect, &QPushButton::clicked, this, &frmClient::cmdConnect_Click);
    connect(cmdClose, &QPushButton::clicked, this, &frmClient::cmdClose_Click);

    sktClient = new SocketControl(0, this);
    sktClient->setObjectName(QStringLiteral("sktClient"));
    connect(sktClient, &SocketControl::DataArrival, this, &frmClient::sktClient_DataArrival);
    connect(sktClient, &SocketControl::Error, this,
            [this](int, const SocketError& error) { sktClient_Error(error.description); });
    connect(sktClient, &SocketControl::PeerClosed, this, &frmClient::sktClient_PeerClosed);
    connect(sktClient, &SocketControl::Connected, this, [this] {
        m_connectionMade = true;
        tmConnectTimeout->stop();
    });
    tmConnectTimeout = new QTimer(this);
    tmConnectTimeout->setObjectName(QStringLiteral("tmConnectTimeout"));
    tmConnectTimeout->setSingleShot(true);
    // A coarse timer may fire 5 % early; the line says ten seconds.
    tmConnectTimeout->setTimerType(Qt::PreciseTimer);
    tmConnectTimeout->setInterval(ConnectTimeoutMs);
    connect(tmConnectTimeout, &QTimer::timeout, this, &frmClient::connectTimedOut);
    tmBlockJoin = new QTimer(this);
    tmBlockJoin->setObjectName(QStringLiteral("tmBlockJoin"));
    tmBlockJoin->setSingleShot(true);
    connect(tmBlockJoin, &QTimer::timeout, this, &frmClient::showArrivedBlock);

    Form_Load();
}

QString frmClient::statusLine() const
{
    return Protocol::LineEnd + QStringLiteral("Connecting on ") + gIPAddress +
           QStringLiteral(", port ") + QString::number(portNumber()) + Protocol::LineEnd;
}

void frmClient::AddOutput(const QString& line)
{
    showArrivedBlock(); // what arrived before this line stays below it
    txtOutput->prepend(line + Protocol::LineEnd);
}

void frmClient::startConnecting()
{
    m_sent.clear();
    m_connectionMade = false;
    m_welcomeDue = true;
    sktClient->Connect();
    tmConnectTimeout->start();
}

void frmClient::Form_Load()
{
    sktClient->RemoteHost = gIPAddress;
    sktClient->RemotePort = portNumber();
    AddOutput(statusLine());
    startConnecting();
    MyHandle = Protocol::UnknownHandle;
}

void frmClient::cmdConnect_Click()
{
    sktClient->Close();
    // Lines on a made connection go out before it closes; queued ones never went.
    if (!m_connectionMade)
        giveBackLines(notSentLine());
    AddOutput(statusLine());
    startConnecting();
    MyHandle = Protocol::UnknownHandle;
}

void frmClient::cmdClose_Click()
{
    if (sktClient->State() != SocketState::Closed)
        sktClient->Close();
    close();
}

void frmClient::connectTimedOut()
{
    const SocketState state = sktClient->State();
    if (state != SocketState::Resolving && state != SocketState::Connecting)
        return;
    sktClient->Close();
    AddOutput(QStringLiteral("Error: Connection timed out after %1 seconds")
                  .arg(ConnectTimeoutMs / 1000));
    giveBackLines(notSentLine());
}

void frmClient::sktClient_Error(const QString& description)
{
    AddOutput(QStringLiteral("Error: ") + description);
    giveBackLines(m_connectionMade ? mayNotHaveArrivedLine() : notSentLine());
}

void frmClient::sktClient_PeerClosed()
{
    giveBackLines(mayNotHaveArrivedLine());
}

void frmClient::giveBackLines(const QString& why)
{
    // Lines typed while connecting waited for a connection that did not come; lines sent on a
    // connection that failed may have been lost on the way unless the server showed them back.
    // Either way they go back into the input box, as they would have gone on the wire, so
    // nothing typed is lost.
    showArrivedBlock(); // an echo may be in what arrived last
    const QString lines = m_sent.takeUnechoed();
    if (lines.isEmpty())
        return;
    txtInput->setText(lines + txtInput->text());
    AddOutput(why);
}

void frmClient::cmdSend_Click()
{
    const QString line = txtInput->text();
    if (MyHandle == Protocol::UnknownHandle) {
        MyHandle = line;
        setWindowTitle(captionFor(MyHandle));
    }
    if (!sktClient->SendData(line)) {
        // Keep what was typed, so nothing is lost.
        AddOutput(notSentLine());
        return;
    }
    m_sent.sent(line);
    txtInput->clear();
}

void frmClient::sktClient_DataArrival()
{
    QString text;
    sktClient->GetData(text);
    if (m_arriving.isEmpty())
        m_arrivingAge.start();
    m_arriving += text;
    if (m_welcomeDue) {
        // The welcome has no line end; it is shown by itself, even when the first block comes
        // in the same read.
        if (m_arriving.startsWith(Protocol::WelcomeText)) {
            m_welcomeDue = false;
            QString rest = m_arriving.sliced(Protocol::WelcomeText.size());
            m_arriving.truncate(Protocol::WelcomeText.size());
            showArrivedBlock();
            m_arriving = std::move(rest);
            m_arrivingAge.start();
        } else if (!Protocol::WelcomeText.startsWith(m_arriving)) {
            m_welcomeDue = false;
        }
    }
    if (m_arriving.isEmpty())
        return;
    // A block larger than the box can hold goes in by parts rather than wait in memory.
    if (m_arriving.size() >= NewestFirstBox::Capacity)
        showArrivedBlock();
    else if (m_arriving.endsWith(Protocol::LineEnd))
        tmBlockJoin->start(BlockJoinMs);
    else
        tmBlockJoin->start(int(qMax<qint64>(0, UnfinishedBlockMs - m_arrivingAge.elapsed())));
}

// Where two turns' blocks arrive in one read (after a lost packet held the first back until
// the second came), nothing on the wire tells where one ends: both end in CR LF. They are
// shown as one block, the older turn's entries above the newer's.
void frmClient::showArrivedBlock()
{
    tmBlockJoin->stop();
    if (m_arriving.isEmpty())
        return;
    const QString block = std::exchange(m_arriving, {});
    m_sent.arrived(block);
    txtOutput->prepend(block);
    // A line arriving while the user is in another window: ask the desktop to flag this one.
    if (!isActiveWindow())
        QApplication::alert(this);
}
