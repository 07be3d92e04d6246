#pragma once

#include "chat/newest_first_text.h"

#include <QtGlobal>

// What a chat server writes that others read and that outlives it: the transcript it adds to
// and delivers from, its log, and how many client slots it has opened. The windows and the
// headless server hand it the program's globals; a test hands it records of its own.
struct ServerRecords {
    NewestFirstText& transcript;
    NewestFirstText& log;
    qint32& slotCount;
};
