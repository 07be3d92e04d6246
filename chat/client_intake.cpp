#include "chat/client_intake.h"

#include "net/socket.h"

#include <utility>

ClientIntake::ClientIntake(Socket& socket, Clock clock, QObject* parent)
    : QObject(parent), m_socket(&socket), m_clock(std::move(clock))
{
    if (!m_clock) {
        m_steady.start();
        m_clock = [this] { return m_steady.nsecsElapsed(); };
    }
    m_bucket = m_budget.full(m_clock());
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, &ClientIntake::resumeWhenDue);
}

void ClientIntake::Restart(Socket& socket)
{
    m_socket = &socket;
    m_resume.stop();
    m_paused = false;
    m_bucket = m_budget.full(m_clock());
}

void ClientIntake::Took(qint64 units)
{
    // Counted as two bytes a unit: what the text holds in memory.
    if (m_budget.take(m_bucket, 2 * units, m_clock()) || m_paused)
        return;
    // A socket that cannot pause is closing or failing: that ends the stream anyway.
    m_paused = m_socket->PauseReading();
    if (m_paused)
        resumeWhenDue();
}

void ClientIntake::resumeWhenDue()
{
    const qint64 waitNs = m_budget.nsUntilReadable(m_bucket, m_clock());
    if (waitNs > 0) {
        m_resume.start(int((waitNs + 999'999) / 1'000'000));
        return;
    }
    m_paused = false;
    m_socket->ResumeReading();
}
