// The adapter's Wi-Fi Direct block.
#pragma once
#include "driver/Common/common_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct P2pContext {
    LockedCmdQueue P2pCmdQueue;
    ThreadRecord P2pCmdThread;
};
