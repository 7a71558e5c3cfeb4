// Entry points of the WDI front end that the adapter core calls.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"


// Completes a create-port task with the port number and MAC address.
using WdiGeneratorCreatePortFn = NTSTATUS (*)(AdapterContext* adapter, PortContext* port,
                                              uint32_t portNumber, const uint8_t* macAddress);
inline WdiGeneratorCreatePortFn gWdiGeneratorCreatePort = nullptr;
inline NTSTATUS WdiGeneratorCreatePort(AdapterContext* adapter, PortContext* port,
                                       uint32_t portNumber, const uint8_t* macAddress) {
    if (gWdiGeneratorCreatePort == nullptr) return STATUS_NOT_SUPPORTED;
    return gWdiGeneratorCreatePort(adapter, port, portNumber, macAddress);
}
