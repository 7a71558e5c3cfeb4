// The bring-up and halt of an adapter without a device below it: port 0 as
// a station with its records, the MAC table pool and the regulatory domain;
// the halt frees what the ports' tasks created. Shared by the WDI fixtures
// and the fuzz target of the OS's messages.
#pragma once
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

namespace wdidouble {

inline NTSTATUS BringUp(AdapterContext* adapter) {
    PortContext* port = nullptr;
    NTSTATUS status = NdisCommonInitAllocPort(adapter, PORT_TYPE_STATION, 0, &port);
    if (status != STATUS_SUCCESS) return status;
    port->PortNumber = 0;
    status = NdisCommonInitPort(port);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(port->MacAddress, adapter->CurrentAddress, 6);
    MlmeSyncInitMacTabPool(adapter);
    // The regulatory domain goes to the firmware during bring-up.
    DomainGetDomainInfo(adapter);
    return STATUS_SUCCESS;
}

inline NTSTATUS Halt(AdapterContext* adapter) {
    // The MLME timers of the ports the tasks created go as in the real halt.
    for (PortContext* port : adapter->Ports) {
        if (port != nullptr) MlmePortFreeTimer(adapter, port);
    }
    N6FreePortMemory(adapter);
    return STATUS_SUCCESS;
}

}  // namespace wdidouble
