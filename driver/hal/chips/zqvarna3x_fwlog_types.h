// The adapter's side of the firmware-log reader: the mutex that serialises
// its callers and the chip address of the CCIF read-pointer register. Data
// only.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/dispatcher.h"

struct FwLogRegion {
    // A synchronisation event used as a mutex (signalled = free); set up
    // with the reader.
    os::KEvent FwLogMutex;
    std::atomic<uint8_t> FwLogMutexReady{0};
    uint32_t CcifFwLogReadPointerAddress = 0;
};
