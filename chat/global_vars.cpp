/*
 * Holds the program-wide transcript, log, slot count and port, and the functions that add to them
 * or hand them on.
 */
#include "chat/global_vars.h"

qint16 gPort = 0;
QString gIPAddress;
NewestFirstText gTotalIncoming;
NewestFirstText gServerLog;
qint32 gConnectionCount = 0;

void AddIncoming(const QString& entry)
{
    gTotalIncoming.add(entry);
}

void AddServerLog(const QString& entry)
{
    gServerLog.add(entry);
}

ServerRecords ProgramRecords()
{
    return {gTotalIncoming, gServerLog, gConnectionCount};
}

quint16 ProgramPort()
{
    // A stored -25536 comes back as 40000.
    return quint16(gPort);
}
