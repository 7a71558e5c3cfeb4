// Wi-Fi Direct settings from the OS's properties into the port record and
// the listen phase.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Listen state 0 stops the listen phase, 8 and 24 start it, 16 starts it
// with the listen count cleared; any other value is refused with
// NDIS_STATUS_INVALID_DATA and changes nothing.
NTSTATUS NdisWdiSetP2pListenState(AdapterContext* adapter, PortContext* port, uint32_t listenState);
