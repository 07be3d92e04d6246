#include "server/frm_server.h"

#include "app/form_controls.h"
#include "app/global_vars.h"
#include "app/newest_first_box.h"
#include "app/twips.h"
#include "net/protocol_texts.h"
#include "net/socket_control.h"
#include "server/message_intake.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {
QString activeConnectionsText(int count)
{
    return QString::number(count) + QStringLiteral(" Active Connections");
}
} // namespace

frmServer::frmServer(int slotCapacity, QWidget* parent)
    : QWidget(parent), m_slotCapacity(slotCapacity)
{
    setWindowTitle(QStringLiteral("Quillmoor Chat Server"));
    setFixedSize(Twips::size(6225, 5085));

    txtServerLog =
        placeControl<NewestFirstBox>(this, "txtServerLog", Twips::rect(120, 360, 6015, 1095));
    cmdClose = placeControl<QPushButton>(this, "cmdClose", Twips::rect(4080, 4440, 2055, 495),
                                         QStringLiteral("Close"));
    txtTotalIncoming =
        placeControl<NewestFirstBox>(this, "txtTotalIncoming", Twips::rect(120, 1800, 6015, 2535));
    Label1 = placeControl<QLabel>(this, "Label1", Twips::rect(120, 120, 3375, 255),
                                  QStringLiteral("Server Log"));
    Label2 = placeControl<QLabel>(this, "Label2", Twips::rect(120, 1560, 3375, 255),
                                  QStringLiteral("Chat Session"));
    lblActiveConnections = placeControl<QLabel>(
        this, "lblActiveConnections", Twips::rect(3960, 120, 2175, 255), activeConnectionsText(0));
    lblActiveConnections->setTextFormat(Qt::PlainText);

    // A screen reader names each box after the label above it.
    Label1->setBuddy(txtServerLog);
    Label2->setBuddy(txtTotalIncoming);

    setTabChain({txtServerLog, cmdClose, txtTotalIncoming});
    txtServerLog->setFocus();

    tmServerTimer = new QTimer(this);
    tmServerTimer->setObjectName(QStringLiteral("tmServerTimer"));
    // Rounds are counted in ticks, so the ticks must keep their 100 ms rhythm.
    tmServerTimer->setTimerType(Qt::PreciseTimer);
    tmServerTimer->setInterval(100);
    connect(tmServerTimer, &QTimer::timeout, this, &frmServer::tmServerTimer_Timer);
    connect(cmdClose, &QPushButton::clicked, this, &frmServer::cmdClose_Click);

    // The slot count indexes this window's tables, so it starts from this window's one slot.
    gConnectionCount = 0;
    Handles.append(QString());
    LastSent.append(0);
    Served.append(false);
    loadSocket(0);

    Form_Load();
}

frmServer::~frmServer() = default;

int frmServer::ListeningPort() const
{
    return sktConnection[0]->LocalPort;
}

void frmServer::loadSocket(int index)
{
    auto socket = std::make_unique<SocketControl>(index);
    // Only the listener raises connection requests; a client slot would carry the connection
    // for nothing, and slots are counted in thousands.
    if (index == 0)
        connect(socket.get(), &SocketControl::ConnectionRequest, this,
                &frmServer::sktConnection_ConnectionRequest);
    connect(socket.get(), &SocketControl::DataArrival, this, &frmServer::sktConnection_DataArrival);
    connect(socket.get(), &SocketControl::PeerClosed, this, &frmServer::sktConnection_PeerClosed);
    connect(socket.get(), &SocketControl::Error, this, &frmServer::sktConnection_Error);
    sktConnection.push_back(std::move(socket));
}

void frmServer::Form_Load()
{
    SocketControl& listener = *sktConnection[0];
    listener.Close();
    listener.LocalPort = gPort;
    // A failed Listen raises Error, which puts the reason in the server log instead. The port
    // logged is the one in use, which differs from gPort only when gPort lets the system choose.
    if (listener.Listen())
        AddServerLog(QStringLiteral("Server is Listening on port ") +
                     QString::number(listener.LocalPort));
    tmServerTimer->start();
}

void frmServer::tmServerTimer_Timer()
{
    txtTotalIncoming->mirror(gTotalIncoming);
    txtServerLog->mirror(gServerLog);
    BroadcastNext();
}

void frmServer::sktConnection_Error(int index, const QString& description)
{
    AddServerLog(QStringLiteral("Socket error on #") + QString::number(index) + QLatin1Char(' ') +
                 description);
}

void frmServer::cmdClose_Click()
{
    for (int slot = 0; slot <= gConnectionCount; ++slot)
        sktConnection[slot]->Close();
    close();
}

void frmServer::sktConnection_ConnectionRequest(int index, quint64 requestID)
{
    if (index != 0)
        return;
    int chosen = 0;
    for (int slot = 1; slot <= gConnectionCount; ++slot) {
        if (sktConnection[slot]->State() == SocketControl::StateClosed) {
            chosen = slot;
            break;
        }
    }
    if (chosen == 0) {
        if (gConnectionCount >= m_slotCapacity) {
            // Not accepting the request makes the socket layer close it at once.
            AddServerLog(QStringLiteral("Connection refused: all %1 connection slots are in use")
                             .arg(m_slotCapacity));
            return;
        }
        chosen = ++gConnectionCount;
        loadSocket(chosen);
        Handles.resize(chosen + 1);
        LastSent.resize(chosen + 1);
        Served.resize(chosen + 1);
        lblActiveConnections->setText(activeConnectionsText(gConnectionCount));
    }
    LastSent[chosen] = gTotalIncoming.length();
    Handles[chosen] = Protocol::UnknownHandle;
    Served[chosen] = false;

    SocketControl& socket = *sktConnection[chosen];
    socket.LocalPort = 0;
    socket.Accept(requestID);
    socket.SendData(Protocol::WelcomeText);
}

void frmServer::sktConnection_PeerClosed(int index)
{
    AddIncoming(Handles[index] + Protocol::JustLeft);
    sktConnection[index]->Close();
}

void frmServer::sktConnection_DataArrival(int index, qint64)
{
    QString text;
    sktConnection[index]->GetData(text);
    MessageIntake intake = TakeMessage(Handles[index], text);
    Handles[index] = std::move(intake.handle);
    AddIncoming(intake.entry);
}

void frmServer::BroadcastNext()
{
    qint16 chosen = -1;
    QString pending;
    for (int slot = 1; slot <= gConnectionCount; ++slot) {
        if (sktConnection[slot]->State() == SocketControl::StateConnected && !Served[slot]) {
            pending = gTotalIncoming.leading(gTotalIncoming.length() - LastSent[slot]);
            LastSent[slot] = gTotalIncoming.length();
            chosen = qint16(slot);
            break;
        }
    }
    if (chosen == -1) {
        for (int slot = 1; slot <= gConnectionCount; ++slot)
            Served[slot] = false;
        return;
    }
    SocketControl& socket = *sktConnection[chosen];
    if (socket.State() == SocketControl::StateConnected) {
        if (socket.QueuedBytes() > m_queuedOutputLimit) {
            // It has not read for a while: dropping it frees what is queued for it, and the
            // others hear it left as if it had closed.
            AddIncoming(Handles[chosen] + Protocol::JustLeft);
            socket.Drop();
            return;
        }
        socket.SendData(pending);
        Served[chosen] = true;
    }
}
