#include "ui/server_drop_down.h"

#include "net/key_code.h"
#include "ui/found_server_text.h"

#include <QAccessible>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <algorithm>
#include <limits>
#include <vector>

namespace {
// Which server an entry shows.
constexpr int NameRole = Qt::UserRole + 1;

// The start window's port box takes 1 to 32767.
bool usablePort(quint16 port)
{
    return port >= 1 && port <= std::numeric_limits<qint16>::max();
}
} // namespace

ServerDropDown::ServerDropDown(QLineEdit* address, QLineEdit* port, QObject* parent)
    : QObject(parent), m_address(address), m_port(port), m_model(new QStandardItemModel(this)),
      m_list(new QListView(address))
{
    // A window of its own that floats under the box, as a tool tip does: it neither grabs the
    // mouse nor takes the focus, so a click elsewhere reaches what it was aimed at.
    m_list->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    m_list->setAttribute(Qt::WA_ShowWithoutActivating);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setModel(m_model);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The entry under the mouse is the one Enter would choose, as the keyboard's is.
    m_list->setMouseTracking(true);
    m_list->viewport()->setMouseTracking(true);
    connect(m_list, &QListView::entered, this,
            [this](const QModelIndex& index) { highlight(index.row()); });
    connect(m_list, &QListView::clicked, this, &ServerDropDown::choose);

    m_address->installEventFilter(this);
    m_address->window()->installEventFilter(this);
    connect(m_address, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_filter = text;
        rebuild();
        // What was typed stays what Enter sends until the user moves into the list again.
        highlight(-1);
    });

    connect(&m_browser, &ServiceBrowser::Resolved, this, &ServerDropDown::Offer);
    connect(&m_browser, &ServiceBrowser::Lost, this, &ServerDropDown::Withdraw);
    // Without a daemon nothing is found, and the boxes work as they always did; one that starts
    // later is used from then on.
    m_browser.Start(ServiceBrowser::Daemon::Awaited);
}

QString ServerDropDown::EntryText(const FoundServer& server, const KnownServers& known,
                                  const QStringList& alsoClaimedBy)
{
    return entryText(server, known.Lookup(server.address, server.port), alsoClaimedBy);
}

QString ServerDropDown::entryText(const FoundServer& server,
                                  const std::optional<QByteArray>& knownKey,
                                  const QStringList& alsoClaimedBy)
{
    const QString address = server.address.contains(QLatin1Char(':'))
                                ? QLatin1Char('[') + server.address + QLatin1Char(']')
                                : server.address;
    QString text = OneLineText(server.name) + QStringLiteral("  ") + OneLineText(server.host) +
                   QStringLiteral("  ") + address + QLatin1Char(':') + QString::number(server.port);
    if (server.clients >= 0)
        text += QStringLiteral("  ") + (server.clients == 1
                                            ? QStringLiteral("1 client")
                                            : QStringLiteral("%1 clients").arg(server.clients));
    if (!server.keyCode.isEmpty())
        text += QStringLiteral("  key ") + server.keyCode;
    if (!alsoClaimedBy.isEmpty())
        text +=
            QStringLiteral("  (also claimed by %1)").arg(alsoClaimedBy.join(QStringLiteral(", ")));
    if (knownKey && !server.keyCode.isEmpty() && KeyCode(*knownKey) != server.keyCode)
        text += QStringLiteral("  key differs from the one known!");
    else if (knownKey)
        text += QStringLiteral("  known");
    return text;
}

quint16 ServerDropDown::AnnouncedTlsPort(const QString& address, quint16 port) const
{
    for (const auto& [name, server] : m_servers) {
        if (server.address == address && server.port == port)
            return server.tlsPort;
    }
    return 0;
}

void ServerDropDown::Offer(const FoundServer& server)
{
    if (!usablePort(server.port)) {
        Withdraw(server.name);
        return;
    }
    // Resolved again as it was: the list, and the entry the user is on, stay as they are.
    if (const auto known = m_servers.find(server.name);
        known != m_servers.end() && known->second == server)
        return;
    m_servers[server.name] = server;
    rebuild();
}

void ServerDropDown::Withdraw(const QString& name)
{
    if (m_servers.erase(name))
        rebuild();
}

bool ServerDropDown::IsOpen() const
{
    return m_list->isVisible();
}

bool ServerDropDown::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_address) {
        switch (event->type()) {
        case QEvent::FocusIn:
            // Back from the box's own context menu, the list stays as the user left it.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
                m_filter.clear();
                open();
            }
            break;
        case QEvent::FocusOut:
            close();
            break;
        case QEvent::KeyPress:
            return addressKeyPressed(static_cast<QKeyEvent*>(event)->key());
        default:
            break;
        }
    } else if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        if (IsOpen())
            place();
    } else if (event->type() == QEvent::Hide) {
        close();
    }
    return QObject::eventFilter(watched, event);
}

// Whether the key was the list's; every other key works in the box as it does without a list.
bool ServerDropDown::addressKeyPressed(int key)
{
    if (!IsOpen()) {
        if (key != Qt::Key_Down)
            return false;
        open();
        return true;
    }
    const int current = m_list->currentIndex().row(); // -1 while nothing is highlighted
    switch (key) {
    case Qt::Key_Down:
        highlight(qMin(current + 1, m_model->rowCount() - 1));
        return true;
    case Qt::Key_Up:
        // Up from the first entry goes back to what was typed.
        highlight(qMax(current - 1, -1));
        return true;
    case Qt::Key_Escape:
        close();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (current >= 0) {
            choose(m_list->currentIndex());
            return true;
        }
        close();
        return false;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        close();
        return false;
    default:
        return false;
    }
}

void ServerDropDown::open()
{
    m_wanted = true;
    rebuild();
    m_browser.ResolveAll();
}

void ServerDropDown::close()
{
    // Dismissed or chosen from: it opens again only when asked, with nothing highlighted.
    m_wanted = false;
    highlight(-1);
    m_list->hide();
}

void ServerDropDown::highlight(int row)
{
    const int before = m_list->currentIndex().row();
    select(row);
    if (row != before)
        tellReader(row);
}

void ServerDropDown::select(int row)
{
    if (row < 0) {
        m_list->selectionModel()->clear();
        return;
    }
    const QModelIndex index = m_model->index(row, 0);
    m_list->setCurrentIndex(index);
    m_list->scrollTo(index);
}

void ServerDropDown::tellReader(int row)
{
    if (!m_address->hasFocus())
        return;
    // The focus stays in the address box, so a screen reader would not hear where the user
    // moved: it is told that the entry has the focus, or the box again once none has.
    QAccessibleEvent moved(row >= 0 ? static_cast<QWidget*>(m_list) : m_address,
                           QAccessible::Focus);
    if (row >= 0)
        moved.setChild(row);
    QAccessible::updateAccessibility(&moved);
}

void ServerDropDown::choose(const QModelIndex& index)
{
    const auto found = m_servers.find(index.data(NameRole).toString());
    if (found == m_servers.end())
        return;
    m_address->setText(found->second.address);
    m_port->setText(QString::number(found->second.port));
    close();
}

void ServerDropDown::rebuild()
{
    const QString highlighted = m_list->currentIndex().data(NameRole).toString();
    m_model->clear();
    int highlightedRow = -1;
    const std::map<QString, QStringList> claims = ClaimedAlsoBy(m_servers);
    // Servers this user has met come first: the one a user knows is not lost among look-alikes.
    // The file of known servers is read once an entry, not once for the order and again for the
    // text.
    struct Listed {
        const FoundServer* server;
        std::optional<QByteArray> knownKey;
    };
    std::vector<Listed> inOrder;
    for (const auto& [name, server] : m_servers)
        inOrder.push_back({&server, m_known.Lookup(server.address, server.port)});
    std::stable_partition(inOrder.begin(), inOrder.end(),
                          [](const Listed& listed) { return listed.knownKey.has_value(); });
    for (const Listed& listed : inOrder) {
        const FoundServer& server = *listed.server;
        const QString& name = server.name;
        const auto claimed = claims.find(name);
        const QString text = entryText(server, listed.knownKey,
                                       claimed != claims.end() ? claimed->second : QStringList{});
        if (!m_filter.isEmpty() && !text.contains(m_filter, Qt::CaseInsensitive) &&
            !server.address.contains(m_filter, Qt::CaseInsensitive))
            continue;
        if (name == highlighted)
            highlightedRow = m_model->rowCount();
        auto* item = new QStandardItem(text);
        item->setData(name, NameRole);
        item->setEditable(false);
        m_model->appendRow(item);
    }
    select(highlightedRow);
    if (!highlighted.isEmpty() && highlightedRow < 0)
        tellReader(-1);
    if (m_model->rowCount() == 0) {
        // Nothing matches for now: what is typed next may match again.
        m_list->hide();
    } else if ((IsOpen() || m_wanted) && m_address->hasFocus()) {
        place();
        m_list->show();
    }
}

void ServerDropDown::place()
{
    // Under the box, as wide as its longest entry however narrow the box, and as tall as its
    // entries up to VisibleEntries of them.
    const int frame = 2 * m_list->frameWidth();
    const int width = qMax(m_address->width(), m_list->sizeHintForColumn(0) + frame +
                                                   m_list->verticalScrollBar()->sizeHint().width());
    const int rows = qMin(m_model->rowCount(), VisibleEntries);
    const int height = rows * m_list->sizeHintForRow(0) + frame;
    m_list->setGeometry(
        QRect(m_address->mapToGlobal(QPoint(0, m_address->height())), QSize(width, height)));
}
