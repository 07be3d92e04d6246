#include "client/frm_client.h"

#include "chat/chat_client.h"
#include "chat/protocol_texts.h"
#include "client/connection_description.h"
#include "client/desktop_notifier.h"
#include "net/key_code.h"
#include "net/socket_control.h"
#include "ui/accessible_frame.h"
#include "ui/form_controls.h"
#include "ui/newest_first_box.h"
#include "ui/spoken_notice.h"
#include "ui/twips.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <limits>

namespace {
// The title bar would swallow "[*]" as Qt's modified-marker; doubled, it shows as typed.
QString captionFor(const QString& handle)
{
    QString shown = handle;
    shown.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    return QStringLiteral("Quillmoor Chat - ") + shown;
}

} // namespace

// What the client holds back fits in the box, so a block goes in whole.
static_assert(ChatClient::LargestHeldBlock <= NewestFirstBox::Capacity);

frmClient::frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
                     QWidget* parent)
    : frmClient(host, port, makeSocket, std::nullopt, parent)
{
}

frmClient::frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
                     Encryption encryption, QWidget* parent)
    : frmClient(host, port, makeSocket, std::optional(std::move(encryption)), parent)
{
}

frmClient::frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
                     std::optional<Encryption> encryption, QWidget* parent)
    : QWidget(parent), m_host(host), m_port(port), m_tlsPort(encryption ? encryption->tlsPort : 0)
{
    AccessibleFrame::Present(this);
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
                                        QStringLiteral("&Send"));
    cmdSend->setDefault(true);
    cmdClose = placeControl<QPushButton>(this, "cmdClose", Twips::rect(2880, 3720, 1335, 495),
                                         QStringLiteral("C&lose"));
    cmdConnect = placeControl<QPushButton>(this, "cmdConnect", Twips::rect(1560, 3720, 1215, 495),
                                           QStringLiteral("C&onnect"));
    // The "Input" label reaches down into the input box: its text sits at the top, clear of it.
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->lower();
    // Nothing stands right of "Session": let it grow to fit the desktop's font, never clip it.
    Label2->resize(qMax(Label2->width(), Label2->sizeHint().width()), Label2->height());

    // A screen reader names each box after its label. "Session" also says how the connection
    // is secured, which the reader hears in the window's description instead: the box's name
    // stays what the box is.
    Label1->setBuddy(txtInput);
    Label2->setBuddy(txtOutput);
    Label2->setAccessibleName(Label2->text());
    txtOutput->setAccessibleName(Label2->text());

    setTabChain({txtOutput, txtInput, cmdSend, cmdClose, cmdConnect});
    txtOutput->setFocus();

    connect(cmdSend, &QPushButton::clicked, this, &frmClient::cmdSend_Click);
    // Enter in the input box presses "Send", as a default button would.
    connect(txtInput, &QLineEdit::returnPressed, this, &frmClient::cmdSend_Click);
    connect(cmdConnect, &QPushButton::clicked, this, &frmClient::cmdConnect_Click);
    connect(cmdClose, &QPushButton::clicked, this, &frmClient::cmdClose_Click);
    // Ctrl+Q quits, as in other desktop programs: what Close does.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &frmClient::cmdClose_Click);

    m_client = encryption ? new ChatClient(makeSocket, encryption->makeTlsSocket,
                                           std::move(encryption->known), this)
                          : new ChatClient(makeSocket, this);
    connect(m_client, &ChatClient::LineAdded, this, &frmClient::AddOutput);
    connect(m_client, &ChatClient::BlockArrived, this, &frmClient::showArrivedBlock);
    connect(m_client, &ChatClient::HandleChosen, this,
            [this](const QString& handle) { setWindowTitle(captionFor(handle)); });
    connect(m_client, &ChatClient::LinesGivenBack, this,
            [this](const QString& lines) { txtInput->setText(lines + txtInput->text()); });
    m_notifier = new DesktopNotifier(this);
    m_notice = new SpokenNotice(this);
    m_description = new ConnectionDescription(this, m_client);
    connect(m_client, &ChatClient::ConnectionChanged, this, &frmClient::showSecurity);

    Form_Load();
}

void frmClient::AddOutput(const QString& line)
{
    txtOutput->prepend(line + Protocol::LineEnd);
    // The status line stands apart from the entries with blank lines, which are not spoken.
    m_notice->Say(line.trimmed());
}

void frmClient::Form_Load()
{
    m_client->Connect(m_host, m_port, m_tlsPort);
    m_description->Update();
}

void frmClient::showSecurity()
{
    const Socket& connection = m_client->Connection();
    QString text = QStringLiteral("Session");
    QString code;
    if (connection.State() == SocketState::Connected) {
        code = KeyCode(connection.PeerKeyHash());
        text += code.isEmpty() ? QStringLiteral(" (not encrypted)")
                               : QStringLiteral(" (encrypted: %1)").arg(code);
    }
    // The window keeps its size: where the desktop's font leaves no room for the code, the
    // label keeps to its place and the code shows on hovering it, and is in the description.
    const int room = width() - 2 * Label2->x();
    if (!code.isEmpty() && Label2->fontMetrics().horizontalAdvance(text) > room)
        text = QStringLiteral("Session (encrypted)");
    Label2->setToolTip(code);
    Label2->setText(text);
    Label2->resize(qMin(room, qMax(Label2->width(), Label2->sizeHint().width())), Label2->height());
}

void frmClient::cmdConnect_Click()
{
    m_client->Reconnect();
    m_description->Update();
}

void frmClient::cmdClose_Click()
{
    m_client->Close();
    m_description->Update();
    close();
}

void frmClient::cmdSend_Click()
{
    // A line that cannot go out stays in the box, so nothing typed is lost.
    if (m_client->Send(txtInput->text()))
        txtInput->clear();
}

void frmClient::showArrivedBlock(const QString& block, const QStringList& othersEntries)
{
    txtOutput->prepend(block);
    // A line arriving while the user is in another window: ask the desktop to flag this one.
    if (!isActiveWindow())
        QApplication::alert(this);
    m_notifier->BlockShown(othersEntries);
    if (block == Protocol::WelcomeText)
        m_notice->Say(block);
    // Only the others' entries: the user's own lines, shown back, were heard as they were typed.
    // Oldest first, so that of a block the newest is the one still to be spoken.
    for (auto entry = othersEntries.crbegin(); entry != othersEntries.crend(); ++entry)
        m_notice->Say(*entry);
}
