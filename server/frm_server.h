#pragma once

#include <QList>
#include <QWidget>
#include <memory>
#include <vector>

class NewestFirstBox;
class QLabel;
class QPushButton;
class QTimer;
class SocketControl;

// The server role: listens on slot 0, takes clients onto numbered slots, turns what they send
// into transcript entries and, one client per 100 ms tick, sends each the text it has not had.
class frmServer : public QWidget {
    Q_OBJECT
public:
    static constexpr int DefaultSlotCapacity = 32767;
    // Output a client may leave untaken by its next turn before it is dropped as gone. Every
    // client that stops reading holds a copy of all the transcript added since (the system's
    // buffers, some 4 MiB, fill first); a reader, even a slow one, has taken its block long
    // before its next turn.
    static constexpr qint64 DefaultQueuedOutputLimit = 8 * 1024 * 1024;

    explicit frmServer(int slotCapacity = DefaultSlotCapacity, QWidget* parent = nullptr);
    ~frmServer() override;

    // The port the listener got; differs from gPort only when gPort is 0.
    int ListeningPort() const;
    void setQueuedOutputLimit(qint64 bytes) { m_queuedOutputLimit = bytes; }

    void cmdClose_Click();
    void tmServerTimer_Timer();

private:
    void Form_Load();
    void BroadcastNext();
    void sktConnection_ConnectionRequest(int index, quint64 requestID);
    void sktConnection_DataArrival(int index, qint64 bytesTotal);
    void sktConnection_PeerClosed(int index);
    void sktConnection_Error(int index, const QString& description);
    void loadSocket(int index);

    NewestFirstBox* txtServerLog;
    QPushButton* cmdClose;
    NewestFirstBox* txtTotalIncoming;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lblActiveConnections;
    QTimer* tmServerTimer;

    std::vector<std::unique_ptr<SocketControl>> sktConnection;
    QList<QString> Handles;
    QList<qsizetype> LastSent; // the transcript's length when the slot last had its turn
    QList<bool> Served;
    const int m_slotCapacity;
    qint64 m_queuedOutputLimit = DefaultQueuedOutputLimit;
};
