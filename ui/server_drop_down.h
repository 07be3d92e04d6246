#pragma once

#include "discovery/service_browser.h"

#include <QObject>
#include <QString>
#include <map>

class QCompleter;
class QLineEdit;
class QStandardItemModel;

// The servers found on the network, as a list that drops down from an address box when it
// gets the focus or Down is pressed in it; typing filters the list, and choosing a server fills
// the address box with its address and the port box with its port. Only servers that resolved
// are offered, and the list resolves them again each time it opens. With the list closed
// nothing shows: the boxes look and work as they do without it.
class ServerDropDown : public QObject {
    Q_OBJECT
public:
    ServerDropDown(QLineEdit* address, QLineEdit* port, QObject* parent = nullptr);

    // What the list shows of a server: name, host:port and, when announced, the client count.
    static QString EntryText(const FoundServer& server);
    void Offer(const FoundServer& server);
    void Withdraw(const QString& name);
    bool IsOpen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void open();
    void choose(const QString& name);
    void rebuild();

    QLineEdit* m_address;
    QLineEdit* m_port;
    ServiceBrowser m_browser;
    std::map<QString, FoundServer> m_servers;
    QStandardItemModel* m_model;
    QCompleter* m_completer;
    QString m_filter;
    bool m_wanted = false; // opened by the user and not dismissed: servers found now show at once
    bool m_hidingEmpty = false;
};
