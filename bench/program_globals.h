#pragma once

#include "chat/global_vars.h"

// The benchmarks run the program's own server and windows on the program's globals, one rig
// after another in one process: each rig starts from the globals as a fresh process has them.
inline void startGlobalsOver()
{
    gPort = 0;
    gIPAddress.clear();
    gTotalIncoming = NewestFirstText();
    gServerLog = NewestFirstText();
    gConnectionCount = 0;
}
