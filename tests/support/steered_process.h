#pragma once

// A helper program started beside this one (a server, a crowd of clients) and steered the one
// way all of them are: a command a line on its standard input, answers a line each on its
// standard output, a longer answer closed by a line "end". Answers are kept as they come, so a
// caller may wait for them blocking or with the event loop running; those that start with
// "error" are shown on standard error as well. Closing its standard input ends it.

#include <QAnyStringView>
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

class SteeredProcess {
public:
    // program: an absolute path, or one from this program's folder ("harness_server",
    // "../tests/harness_server").
    explicit SteeredProcess(const QString& program, const QStringList& arguments = {});
    ~SteeredProcess();
    SteeredProcess(const SteeredProcess&) = delete;
    SteeredProcess& operator=(const SteeredProcess&) = delete;

    bool started() const { return m_started; }
    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

    // Sends a command without waiting for an answer.
    void send(QAnyStringView command);
    // The next answer line, blocking; a null array when the process stayed quiet for quietMs.
    QByteArray nextLine(int quietMs = QuietMs);
    // The first line of the answer to command.
    QByteArray ask(QAnyStringView command);
    // The lines of an answer that ends with "end".
    QList<QByteArray> askUntilEnd(QAnyStringView command);
    // The first answer line starting with prefix, taken out of turn, the event loop running
    // meanwhile; nothing once timeoutMs passed or the process ended.
    std::optional<QString> await(QAnyStringView prefix, int timeoutMs);
    // The port its listening line names ("listening N", or the server log's "... Listening on
    // port N"), read blocking through the lines before it; -1 when none came.
    int awaitListeningPort(int quietMs = QuietMs);

    // Ends its input, so it ends by itself; killed when it does not within timeoutMs.
    void quit(int timeoutMs = 10000);

private:
    void takeLines();

    // How long a process may stay silent before an answer is given up for lost.
    static constexpr int QuietMs = 30000;
    QProcess m_process;
    QList<QByteArray> m_lines;
    bool m_started = false;
};

// Asks a process that is not steered (a server as a service manager runs it) to end, as SIGTERM
// does, and kills it when it has not ended within graceMs.
void endProcess(QProcess& process, int graceMs = 10000);

// The port a listening line names, or -1 when line is not one.
int listeningPortIn(QByteArrayView line);
