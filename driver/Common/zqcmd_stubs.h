// Firmware commands of the BSS, network and station records that the MLME
// calls; until they are in place each sends nothing and answers
// STATUS_NOT_SUPPORTED.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Removes the firmware station records of a BSS index.
inline NTSTATUS ZqCmdSendStaRecRemove(AdapterContext*, PortContext*, uint8_t /*first*/,
                                      uint8_t /*count*/, uint8_t /*bssIndex*/) {
    return STATUS_NOT_SUPPORTED;
}
