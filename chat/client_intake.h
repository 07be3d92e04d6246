#pragma once

#include "chat/intake_budget.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

class Socket;

// How much text a client takes off its connection: a rate and a burst, as the server has for
// each of its clients (chat/intake_budget.h). Past them the socket is paused until the budget
// has come back, so a server that streams without end costs this side a bounded share of a
// core, and the rest waits in TCP, nothing lost. A room's chat, even a busy one, stays far
// below the rate; the burst takes a large block at once.
class ClientIntake : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 BytesPerSecond = 4 * 1024 * 1024;
    static constexpr qint64 BurstBytes = 8 * 1024 * 1024;
    // Nanoseconds on a monotonic clock; the steady one unless a test gives another.
    using Clock = std::function<qint64()>;

    explicit ClientIntake(Socket& socket, Clock clock = {}, QObject* parent = nullptr);

    // A new connection, on socket (the client's plain or TLS one): the whole burst, and reading
    // as the socket does by itself.
    void Restart(Socket& socket);
    // Counts text taken off the socket, in UTF-16 code units, and pauses reading once the
    // budget is spent.
    void Took(qint64 units);
    bool Paused() const { return m_paused; }

private:
    void resumeWhenDue();

    Socket* m_socket;
    Clock m_clock;
    QElapsedTimer m_steady;
    IntakeBudget m_budget{BytesPerSecond, BurstBytes};
    IntakeBudget::Bucket m_bucket;
    QTimer m_resume;
    bool m_paused = false;
};
