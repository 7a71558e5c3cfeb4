// Entry points of the WDI front end that the adapter core calls.
#pragma once
#include <cstdint>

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
