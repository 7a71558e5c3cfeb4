// Entry points of the WDI front end that the adapter core calls.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/dbg.h"
#include "os/status.h"

struct AdapterContext;
struct PortContext;

inline constexpr uint32_t NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE = 0x40050045;

// Completes a create-port task with the port number and MAC address.
using WdiGeneratorCreatePortFn = NTSTATUS (*)(AdapterContext* adapter, PortContext* port,
                                              uint32_t portNumber, const uint8_t* macAddress);
inline WdiGeneratorCreatePortFn gWdiGeneratorCreatePort = nullptr;
inline NTSTATUS WdiGeneratorCreatePort(AdapterContext* adapter, PortContext* port,
                                       uint32_t portNumber, const uint8_t* macAddress) {
    if (gWdiGeneratorCreatePort == nullptr) return STATUS_NOT_SUPPORTED;
    return gWdiGeneratorCreatePort(adapter, port, portNumber, macAddress);
}

// Sends a status indication carrying the pending task's header.
using WdiEventSendStatusIndicationExFn = void (*)(AdapterContext* adapter, PortContext* port,
                                                  uint32_t indication, NTSTATUS status);
inline WdiEventSendStatusIndicationExFn gWdiEventSendStatusIndicationEx = nullptr;
inline void WdiEventSendStatusIndicationEx(AdapterContext* adapter, PortContext* port,
                                           uint32_t indication, NTSTATUS status) {
    if (gWdiEventSendStatusIndicationEx != nullptr) {
        gWdiEventSendStatusIndicationEx(adapter, port, indication, status);
    }
}

// Sets (or with row 255 clears) the pending task's control block.
inline void WdiUpdateCntlBlock(AdapterContext*, void* /*request*/, uint8_t /*row*/) {}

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
