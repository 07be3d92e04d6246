#pragma once

#include "client/sent_lines.h"

#include <QElapsedTimer>
#include <QWidget>

class DesktopNotifier;
class NewestFirstBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class SocketControl;

// The client role: connects to the server, registers a handle with its first line, sends every
// line as typed and puts whatever arrives in front of its session log.
class frmClient : public QWidget {
    Q_OBJECT
public:
    // A connect to a host that never answers would otherwise hang for minutes.
    static constexpr int ConnectTimeoutMs = 10000;
    // A block the server sends in one turn may reach us in several reads, and put in front one
    // by one its parts would read in reverse. Every block ends in CR LF, so text that does not
    // waits for the rest of its block, up to UnfinishedBlockMs from its first read (a lost
    // packet is sent again within about that, and nothing is held back for good). Text that
    // does end in CR LF may still be a block cut at an entry's end: reads this close together
    // are one block, as the server's turns for one client are at least 200 ms apart and a
    // 256 kbit/s link brings a full packet every 45 ms.
    static constexpr int BlockJoinMs = 100;
    static constexpr int UnfinishedBlockMs = 3000;

    explicit frmClient(QWidget* parent = nullptr);

    void cmdSend_Click();
    void cmdConnect_Click();
    void cmdClose_Click();

private:
    void Form_Load();
    void AddOutput(const QString& line);
    QString statusLine() const;
    void startConnecting();
    void connectTimedOut();
    void sktClient_DataArrival();
    void showArrivedBlock();
    void giveBackLines(const QString& why);
    void sktClient_Error(const QString& description);
    void sktClient_PeerClosed();

    NewestFirstBox* txtOutput;
    QLineEdit* txtInput;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* cmdSend;
    QPushButton* cmdClose;
    QPushButton* cmdConnect;
    SocketControl* sktClient;
    QTimer* tmConnectTimeout;
    QTimer* tmBlockJoin;
    DesktopNotifier* m_notifier;
    QString m_arriving;          // the block being joined, not shown yet
    QElapsedTimer m_arrivingAge; // since the first read of m_arriving
    bool m_welcomeDue = false;   // the connection's first text is the welcome, shown by itself
    SentLines m_sent;            // on this connection, and not yet shown back by the server
    bool m_connectionMade = false;
    QString MyHandle;
};
