// The adapter's Wi-Fi Direct block.
#pragma once
#include "driver/Common/common_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct P2pContext {
    LockedCmdQueue P2pCmdQueue;
    ThreadRecord P2pCmdThread;
    // Role ports: the client port (the first port switched to the client
    // role) and a second client slot that nothing fills yet.
    struct PortContext* ClientPort = nullptr;
    struct PortContext* SecondClientPort = nullptr;
};
