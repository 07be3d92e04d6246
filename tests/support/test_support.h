#pragma once

#include "chat/global_vars.h"

// The globals outlive each test function: put them back as a fresh process has them.
inline void resetGlobals()
{
    gPort = 0;
    gIPAddress.clear();
    gTotalIncoming = NewestFirstText();
    gServerLog = NewestFirstText();
    gConnectionCount = 0;
}
