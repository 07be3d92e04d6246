#pragma once

#include <QWidget>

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
    // by one its parts would read in reverse. Reads this close together are one block: the
    // server's turns for one client are at least 200 ms apart.
    static constexpr int BlockJoinMs = 30;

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
    void giveBackUnsentLines();
    void sktClient_Error(const QString& description);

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
    QString m_arriving;            // the block being joined, not shown yet
    QString m_sentWhileConnecting; // lines taken before the connection was made
    QString MyHandle;
};
