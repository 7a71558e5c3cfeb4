// The PCIe host-interface block of the adapter.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t HIF_RX_RING_COUNT = 3;

struct HifRxRing {
    ThreadRecord RxThread;
};

struct HifPciContext {
    uint8_t CmdRingNumber = 0;    // transmit ring of firmware commands
    uint8_t FwDlRingNumber = 0;   // transmit ring of firmware download data
    HifRxRing RxRing[HIF_RX_RING_COUNT];
    void* HifBuffer = nullptr;  // owned buffer released with the block
    uint32_t HifBufferSize = 0;
};
