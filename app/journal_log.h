#pragma once

#include <QString>

// How the headless server's log lines are written where systemd's journal reads them: the
// journal stamps each line itself and files it by the syslog priority in front of it.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// Whether the descriptor is the stream JOURNAL_STREAM names ("device:inode"), which systemd sets
// for a service whose output goes to the journal.
bool isJournalStream(int fd);

// "<3>" and so on, as the journal reads a priority at the start of a line.
QString journalPrefix(LogPriority priority);

// An entry of the server log: its socket errors and refused connections are warnings.
LogPriority serverLogPriority(const QString& entry);
