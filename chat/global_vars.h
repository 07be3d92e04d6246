#pragma once

#include "chat/newest_first_text.h"
#include "chat/server_records.h"

#include <QString>
#include <QtGlobal>

// State that outlives a single window. The transcript and the server log read newest first;
// the delivery of transcript text to clients relies on both only ever growing at the front.
extern qint16 gPort;
extern QString gIPAddress;
extern NewestFirstText gTotalIncoming;
extern NewestFirstText gServerLog;
extern qint32 gConnectionCount;

void AddIncoming(const QString& entry);
void AddServerLog(const QString& entry);

// The transcript, the server log and the slot count above, as a server is handed them.
ServerRecords ProgramRecords();
// gPort as the sockets number ports. Its 16 bits are read unsigned, so that a port above 32767,
// which the system gives a listener on port 0, survives the trip; the start window only ever
// stores 1 to 32767.
quint16 ProgramPort();
