// DMA packet pools and queues: the counts other subsystems read.
//
// Each count forwards to a replaceable handler that stands for the pools;
// with none installed the transmit queues read as empty and every receive
// pool as holding free packets.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

struct DmaqCountHooks {
    uint32_t (*TxDWaitqStat)(AdapterContext* adapter) = nullptr;
    uint32_t (*TxDoneWaitqTotal)(AdapterContext* adapter) = nullptr;
    uint32_t (*RxDmaqStat)(AdapterContext* adapter, uint32_t pool) = nullptr;
};
extern DmaqCountHooks gDmaqCountHooks;

// Command and management packets waiting for their DMA completion.
uint32_t TxDWaitqStat(AdapterContext* adapter);
// Frames waiting for their transmit-done report.
uint32_t TxDoneWaitqTotal(AdapterContext* adapter);
// Free packets of receive pool `pool`.
uint32_t RxDmaqStat(AdapterContext* adapter, uint32_t pool);
