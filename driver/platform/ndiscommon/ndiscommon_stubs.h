// Adapter-core services other subsystems call before they are in place.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The link's transmit counters as the station-statistics events keep them:
// frames sent, frames failed, retries. Not kept yet.
inline NTSTATUS NdisCommonGetTxRetryStatistics(AdapterContext*, PortContext*, uint64_t* total,
                                               uint64_t* failed, uint64_t* retries) {
    if (total != nullptr) *total = 0;
    if (failed != nullptr) *failed = 0;
    if (retries != nullptr) *retries = 0;
    return STATUS_NOT_SUPPORTED;
}
