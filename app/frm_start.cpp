#include "app/frm_start.h"

#include "app/global_vars.h"
#include "app/port_text.h"
#include "app/twips.h"
#include "client/frm_client.h"
#include "server/frm_server.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

frmStart::frmStart(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Quillmoor Chat"));
    setFixedSize(Twips::size(3165, 1500));

    cmdClient = new QPushButton(QStringLiteral("Client"), this);
    cmdClient->setObjectName(QStringLiteral("cmdClient"));
    cmdClient->setGeometry(Twips::rect(120, 840, 1455, 495));
    cmdServer = new QPushButton(QStringLiteral("Server"), this);
    cmdServer->setObjectName(QStringLiteral("cmdServer"));
    cmdServer->setGeometry(Twips::rect(1680, 840, 1335, 495));
    txtIPAddress = new QLineEdit(QStringLiteral("localhost"), this);
    txtIPAddress->setObjectName(QStringLiteral("txtIPAddress"));
    txtIPAddress->setGeometry(Twips::rect(120, 360, 1815, 375));
    Label1 = new QLabel(QStringLiteral("IPAddress"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(Twips::rect(240, 120, 1575, 255));
    Label2 = new QLabel(QStringLiteral("Port"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(Twips::rect(2040, 120, 735, 255));
    txtPort = new QLineEdit(QStringLiteral("1212"), this);
    txtPort->setObjectName(QStringLiteral("txtPort"));
    txtPort->setGeometry(Twips::rect(2040, 360, 975, 375));

    // A screen reader names each box after the label above it.
    Label1->setBuddy(txtIPAddress);
    Label2->setBuddy(txtPort);

    QWidget::setTabOrder(cmdClient, cmdServer);
    QWidget::setTabOrder(cmdServer, txtIPAddress);
    QWidget::setTabOrder(txtIPAddress, txtPort);
    cmdClient->setFocus();

    connect(cmdClient, &QPushButton::clicked, this, &frmStart::cmdClient_Click);
    connect(cmdServer, &QPushButton::clicked, this, &frmStart::cmdServer_Click);
}

bool frmStart::ReadSettings()
{
    const std::optional<qint16> port = parsePortText(txtPort->text());
    if (!port) {
        txtPort->setFocus();
        txtPort->selectAll();
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    QStringLiteral("Port must be a whole number from 1 to 32767."),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, txtPort, [this] {
            txtPort->setFocus();
            txtPort->selectAll();
        });
        box->open();
        return false;
    }
    gPort = *port;
    gIPAddress = txtIPAddress->text();
    return true;
}

void frmStart::openRoleWindow(QWidget* window)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    close();
}

void frmStart::cmdClient_Click()
{
    if (ReadSettings())
        openRoleWindow(new frmClient);
}

void frmStart::cmdServer_Click()
{
    if (ReadSettings())
        openRoleWindow(new frmServer);
}
