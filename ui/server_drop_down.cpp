#include "ui/server_drop_down.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QStandardItemModel>

namespace {
// What choosing an entry puts into the address box, and which server it is.
constexpr int AddressRole = Qt::UserRole + 1;
constexpr int NameRole = Qt::UserRole + 2;
} // namespace

ServerDropDown::ServerDropDown(QLineEdit* address, QLineEdit* port, QObject* parent)
    : QObject(parent), m_address(address), m_port(port), m_model(new QStandardItemModel(this)),
      m_completer(new QCompleter(m_model, this))
{
    // The list shows every entry that matches what was typed, filtered here rather than by
    // the completer, which would only match the start of the address.
    m_completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    m_completer->setCompletionRole(AddressRole);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    // Not the box's own completer: that would put each entry's address into the box as the
    // user moves through the list, and keep it on Escape, losing what was typed. Only a chosen
    // entry changes the boxes.
    m_completer->setWidget(m_address);
    m_address->installEventFilter(this);
    m_completer->popup()->installEventFilter(this);
    connect(m_completer, qOverload<const QModelIndex&>(&QCompleter::activated), this,
            [this](const QModelIndex& index) { choose(index.data(NameRole).toString()); });
    connect(m_address, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_filter = text;
        rebuild();
    });

    connect(&m_browser, &ServiceBrowser::Resolved, this, &ServerDropDown::Offer);
    connect(&m_browser, &ServiceBrowser::Lost, this, &ServerDropDown::Withdraw);
    // Without a daemon nothing is found, and the boxes work as they always did; one that starts
    // later is used from then on.
    m_browser.Start(ServiceBrowser::Daemon::Awaited);
}

QString ServerDropDown::EntryText(const FoundServer& server)
{
    QString text = server.name + QStringLiteral("  ") + server.host + QLatin1Char(':') +
                   QString::number(server.port);
    if (server.clients >= 0)
        text += QStringLiteral("  ") + (server.clients == 1
                                            ? QStringLiteral("1 client")
                                            : QStringLiteral("%1 clients").arg(server.clients));
    return text;
}

void ServerDropDown::Offer(const FoundServer& server)
{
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
    return m_completer->popup()->isVisible();
}

bool ServerDropDown::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_address) {
        if (event->type() == QEvent::FocusIn &&
            static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            m_filter.clear();
            open();
        } else if (event->type() == QEvent::KeyPress &&
                   static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && !IsOpen()) {
            open();
            return true;
        } else if (event->type() == QEvent::FocusOut &&
                   static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            m_wanted = false;
        }
    } else if (event->type() == QEvent::Hide && !m_hidingEmpty) {
        // Dismissed or chosen from: it opens again only when asked.
        m_wanted = false;
    }
    return QObject::eventFilter(watched, event);
}

void ServerDropDown::open()
{
    m_wanted = true;
    rebuild();
    m_browser.ResolveAll();
    if (m_model->rowCount() > 0)
        m_completer->complete();
}

void ServerDropDown::choose(const QString& name)
{
    const auto found = m_servers.find(name);
    if (found == m_servers.end())
        return;
    m_address->setText(found->second.address);
    m_port->setText(QString::number(found->second.port));
}

void ServerDropDown::rebuild()
{
    const bool wasOpen = IsOpen();
    m_model->clear();
    for (const auto& [name, server] : m_servers) {
        const QString text = EntryText(server);
        if (!m_filter.isEmpty() && !text.contains(m_filter, Qt::CaseInsensitive) &&
            !server.address.contains(m_filter, Qt::CaseInsensitive))
            continue;
        auto* item = new QStandardItem(text);
        item->setData(server.address, AddressRole);
        item->setData(name, NameRole);
        item->setEditable(false);
        m_model->appendRow(item);
    }
    // As wide as its longest entry, however narrow the address box.
    QAbstractItemView* popup = m_completer->popup();
    popup->setMinimumWidth(popup->sizeHintForColumn(0) + 2 * popup->frameWidth() +
                           popup->verticalScrollBar()->sizeHint().width());
    if (m_model->rowCount() == 0) {
        // Nothing matches for now: what is typed next may match again.
        m_hidingEmpty = true;
        popup->hide();
        m_hidingEmpty = false;
    } else if ((wasOpen || m_wanted) && m_address->hasFocus())
        m_completer->complete();
}
