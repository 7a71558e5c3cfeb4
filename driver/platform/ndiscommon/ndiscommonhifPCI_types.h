// The PCIe host-interface block of the adapter.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t HIF_RX_RING_COUNT = 3;

struct HifRxRing {
    ThreadRecord RxThread;
    // Software interrupt coalescing: interrupts deferred in a row, and the
    // done count seen at the last deferral.
    uint32_t DelayIntCount = 0;
    uint32_t DelayIntDoneCount = 0;
};

struct HifPciContext {
    AdapterContext* Adapter = nullptr;
    NDIS_HANDLE InterruptHandle = nullptr;
    std::atomic<uint32_t> LastIntStatus{0};  // host interrupt status of the last pass
    uint8_t CmdRingNumber = 0;    // transmit ring of firmware commands
    uint8_t FwDlRingNumber = 0;   // transmit ring of firmware download data
    HifRxRing RxRing[HIF_RX_RING_COUNT];
    void* HifBuffer = nullptr;  // owned buffer released with the block
    uint32_t HifBufferSize = 0;
};
