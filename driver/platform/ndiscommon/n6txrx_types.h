// Transmit and receive data-path blocks of the adapter.
#pragma once
#include "driver/platform/ndiscommon/ndiscommon_types.h"

struct TxPathContext {
    ThreadRecord SendDataThreadAfterSER;
};

struct RxPathContext {
    uint32_t ReceivesHeldByOs = 0;
};
