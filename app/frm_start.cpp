/*
 * Builds the start window and hands over to the client or server window the user picks. Both
 * buttons take the same path: ReadSettings checks the port and stores the two boxes in gPort and
 * gIPAddress, then openRoleWindow shows the new window and closes this one. A refused port leaves
 * the start window open and the globals untouched.
 */
#include "app/frm_start.h"

#include "app/port_text.h"
#include "chat/global_vars.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "net/tls_socket_control.h"
#include "server/frm_server.h"
#include "ui/accessible_frame.h"
#include "ui/form_controls.h"
#include "ui/server_drop_down.h"
#include "ui/twips.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

frmStart::frmStart(const ServerOptions& serverOptions, QWidget* parent)
    : QWidget(parent), m_serverOptions(serverOptions)
{
    AccessibleFrame::Present(this);
    setWindowTitle(QStringLiteral("Quillmoor Chat"));
    setFixedSize(Twips::size(3165, 1500));

    cmdClient = placeControl<QPushButton>(this, "cmdClient", Twips::rect(120, 840, 1455, 495),
                                          QStringLiteral("&Client"));
    cmdServer = placeControl<QPushButton>(this, "cmdServer", Twips::rect(1680, 840, 1335, 495),
                                          QStringLiteral("&Server"));
    txtIPAddress = placeControl<QLineEdit>(this, "txtIPAddress", Twips::rect(120, 360, 1815, 375),
                                           QStringLiteral("localhost"));
    Label1 = placeControl<QLabel>(this, "Label1", Twips::rect(240, 120, 1575, 255),
                                  QStringLiteral("IPAddress"));
    Label2 = placeControl<QLabel>(this, "Label2", Twips::rect(2040, 120, 735, 255),
                                  QStringLiteral("Port"));
    txtPort = placeControl<QLineEdit>(this, "txtPort", Twips::rect(2040, 360, 975, 375),
                                      QStringLiteral("1212"));

    // A screen reader names each box after the label above it.
    Label1->setBuddy(txtIPAddress);
    Label2->setBuddy(txtPort);

    // Servers found on the network drop down from the address box.
    m_servers = new ServerDropDown(txtIPAddress, txtPort, this);

    // The buttons come before the boxes in the Tab order, and the client button has the focus at
    // the start.
    setTabChain({cmdClient, cmdServer, txtIPAddress, txtPort});
    cmdClient->setFocus();

    connect(cmdClient, &QPushButton::clicked, this, &frmStart::cmdClient_Click);
    connect(cmdServer, &QPushButton::clicked, this, &frmStart::cmdServer_Click);
    // Ctrl+Q quits, as in other desktop programs.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &QWidget::close);
}

// Returns false when the port is refused, and the callers must then stop. The address is stored as
// typed, without a check.
bool frmStart::ReadSettings()
{
    const std::optional<qint16> port = parsePortText(txtPort->text());
    if (!port) {
        txtPort->setFocus();
        txtPort->selectAll();
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), PortRuleMessage,
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // The message box takes the focus while it is open, so the port is selected again once it
        // closes, ready to be typed over.
        connect(box, &QMessageBox::finished, txtPort, [this] {
            txtPort->setFocus();
            txtPort->selectAll();
        });
        // open returns at once, so the caller carries on while the box is still showing; the box
        // deletes itself when closed.
        box->open();
        return false;
    }
    gPort = *port;
    gIPAddress = txtIPAddress->text();
    return true;
}

// Takes a window made with new, which deletes itself on closing. It is shown before this one
// closes: with no window left open in between, Qt would by default quit the application.
void frmStart::openRoleWindow(QWidget* window)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    close();
}

void frmStart::cmdClient_Click()
{
    if (!ReadSettings())
        return;
    // Built after ReadSettings, because the lookup of an announced TLS port needs the address and
    // port just stored.
    frmClient::Encryption encryption{TlsSocketControl::Maker(),
                                     m_servers->AnnouncedTlsPort(gIPAddress, ProgramPort()),
                                     KnownServers()};
    openRoleWindow(
        new frmClient(gIPAddress, ProgramPort(), &SocketControl::Make, std::move(encryption)));
}

void frmStart::cmdServer_Click()
{
    if (!ReadSettings())
        return;
    // Carries the options from the command line; the listen addresses and the announcing stay at
    // the defaults of Settings.
    ServerRun::Settings settings;
    settings.port = ProgramPort();
    settings.options = m_serverOptions;
    openRoleWindow(new frmServer(
        std::make_unique<ServerRun>(ProgramRecords(), settings, SocketControl::Kind())));
}
