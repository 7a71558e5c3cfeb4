// Wi-Fi Direct settings from the OS's properties into the port record and
// the listen phase.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Listen state 0 stops the listen phase, 8 and 24 start it, 16 starts it
// with the listen count cleared; any other value is refused with
// NDIS_STATUS_INVALID_DATA and changes nothing.
NTSTATUS NdisWdiSetP2pListenState(AdapterContext* adapter, PortContext* port, uint32_t listenState);

// The start-AP task's group-owner start: on a station, Wi-Fi Direct device,
// group-owner or client port the group owner starts (its status); on an
// access-point port or one of no type 0xC0010017; STATUS_UNSUCCESSFUL
// without a port.
NTSTATUS NdisWdiSetOidDot11WfdStartGoRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request);
