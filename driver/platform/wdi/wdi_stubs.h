// Services of the WDI front end that other subsystems call.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"

// Writes a record to the system event log; true when every entry was
// written. No log is kept yet: the record is traced and reported as not
// written.
inline bool WriteSystemEventLog(AdapterContext* adapter, uint32_t eventId, uint8_t scramble,
                                const void* data, uint32_t dataLength) {
    (void)data;
    if (adapter == nullptr) return false;
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "WriteSystemEventLog 0x%08x scramble %u, %u bytes", eventId,
             scramble, dataLength);
    return false;
}
