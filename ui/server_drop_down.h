#pragma once

#include "chat/known_servers.h"
#include "discovery/service_browser.h"

#include <QObject>
#include <QString>
#include <map>
#include <optional>

class QLineEdit;
class QListView;
class QModelIndex;
class QStandardItemModel;

// The servers found on the network, as a list that drops down from an address box when it
// gets the focus or Down is pressed in it; typing filters the list, and choosing a server fills
// the address box with its address and the port box with its port. Only servers that resolved
// are offered, and the list resolves them again each time it opens. With the list closed
// nothing shows: the boxes look and work as they do without it.
//
// The list never takes the focus or the mouse: the address box keeps both, and takes Up, Down,
// Enter and Escape for the list while it shows. So a click or Tab that leaves the box acts at
// once, and nothing typed is lost; only choosing an entry changes the boxes. A screen reader is
// told of the entry the user moves to as if it had the focus.
class ServerDropDown : public QObject {
    Q_OBJECT
public:
    // How many entries show before the list scrolls.
    static constexpr int VisibleEntries = 7;

    ServerDropDown(QLineEdit* address, QLineEdit* port, QObject* parent = nullptr);

    // What the list shows of a server, as one line: name, host, address:port, the client count
    // and its key's code when announced, and the other addresses that claim the same name, if
    // any; then whether this client knows it by the address the list fills in, and whether the
    // code announced differs from the key known for it. By default no server is known.
    static QString EntryText(const FoundServer& server,
                             const KnownServers& known = KnownServers(QString()),
                             const QStringList& alsoClaimedBy = {});
    // The TLS port announced by the server listed at this address and chat port; 0 for none.
    quint16 AnnouncedTlsPort(const QString& address, quint16 port) const;
    // A server on a port the start window cannot use (0, or past 32767) is not offered.
    void Offer(const FoundServer& server);
    void Withdraw(const QString& name);
    bool IsOpen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QString entryText(const FoundServer& server, const std::optional<QByteArray>& knownKey,
                             const QStringList& alsoClaimedBy);
    bool addressKeyPressed(int key);
    void open();
    void close();
    void highlight(int row);
    void select(int row);
    void tellReader(int row);
    void choose(const QModelIndex& index);
    void rebuild();
    void place();

    QLineEdit* m_address;
    QLineEdit* m_port;
    ServiceBrowser m_browser;
    KnownServers m_known;
    std::map<QString, FoundServer> m_servers;
    QStandardItemModel* m_model;
    QListView* m_list;
    QString m_filter;
    bool m_wanted = false; // opened by the user and not dismissed: servers found now show at once
};
