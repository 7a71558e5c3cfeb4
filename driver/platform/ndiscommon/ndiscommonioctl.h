// Private requests of the control device that set what the scanning and
// group-owner code read. Not served yet: each answers STATUS_NOT_SUPPORTED
// and changes nothing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The group owner's preferred channels (a list-present byte and two band
// entries of 264 bytes); written and needed are the bytes it took and asks.
inline NTSTATUS FuncSetGoPreferredCH(AdapterContext*, std::span<const uint8_t> /*request*/,
                                     uint32_t* written, uint32_t* needed) {
    if (written != nullptr) *written = 0;
    if (needed != nullptr) *needed = 0;
    return STATUS_NOT_SUPPORTED;
}

// Completes the oldest parked request with STATUS_CANCELLED. No request is
// parked until the private requests are served: it only lets go of the
// count.
inline void NdisCommonCancelPendingIrp(AdapterContext* adapter) {
    uint32_t count = adapter->PendingIrpCount.load();
    while (count != 0 && !adapter->PendingIrpCount.compare_exchange_weak(count, count - 1)) {
    }
}
