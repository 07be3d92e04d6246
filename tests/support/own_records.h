#pragma once

#include "chat/server_records.h"

// A server's records of its own, fresh for each test, so that none sees what another left.
struct OwnRecords {
    NewestFirstText transcript;
    NewestFirstText log;
    qint32 slotCount = 0;

    operator ServerRecords() { return {transcript, log, slotCount}; }
};
