#include "server/frm_server.h"

#include "ui/accessible_frame.h"
#include "ui/form_controls.h"
#include "ui/newest_first_box.h"
#include "ui/twips.h"

#include <QLabel>
#include <QPushButton>
#include <QShortcut>

namespace {
QString activeConnectionsText(int count)
{
    return QString::number(count) + QStringLiteral(" Active Connections");
}
} // namespace

frmServer::frmServer(std::unique_ptr<ServerRun> run, QWidget* parent)
    : QWidget(parent), m_run(run.release())
{
    m_run->setParent(this);
    AccessibleFrame::Present(this);
    setWindowTitle(QStringLiteral("Quillmoor Chat Server"));
    setFixedSize(Twips::size(6225, 5085));

    txtServerLog =
        placeControl<NewestFirstBox>(this, "txtServerLog", Twips::rect(120, 360, 6015, 1095));
    cmdClose = placeControl<QPushButton>(this, "cmdClose", Twips::rect(4080, 4440, 2055, 495),
                                         QStringLiteral("&Close"));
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

    connect(m_run, &ServerRun::Ticking, this, &frmServer::showRecords);
    connect(cmdClose, &QPushButton::clicked, this, &frmServer::cmdClose_Click);
    // Ctrl+Q quits, as in other desktop programs: what Close does.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &frmServer::cmdClose_Click);

    // The boxes read back at most their capacity of the newest text, on a rebuild.
    server().setNewestKept(NewestFirstBox::Capacity);

    connect(&server(), &ChatServer::SlotAdded, this, [this](int slotCount) {
        lblActiveConnections->setText(activeConnectionsText(slotCount));
    });

    Form_Load();
}

frmServer::~frmServer() = default;

void frmServer::Form_Load()
{
    m_run->Start();
}

void frmServer::tmServerTimer_Timer()
{
    m_run->Tick();
}

// The boxes show the records as they are at the start of each tick.
void frmServer::showRecords()
{
    txtTotalIncoming->mirror(server().Records().transcript);
    txtServerLog->mirror(server().Records().log);
}

void frmServer::cmdClose_Click()
{
    m_run->Stop();
    close();
}
