// Wi-Fi Direct settings from the OS's properties into the port record and
// the listen phase.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Listen state 0 stops the listen phase, 8 and 24 start it, 16 starts it
// with the listen count cleared; any other value is refused with
// NDIS_STATUS_INVALID_DATA and changes nothing.
NTSTATUS NdisWdiSetP2pListenState(AdapterContext* adapter, PortContext* port, uint32_t listenState);

// The device capability from the OS's six flags (bits 0 to 5) and the WPS
// versions it enables; a running group owner's beacon is rebuilt on the
// Wi-Fi Direct command thread.
void NdisWdiSetP2pDeviceCapability(AdapterContext* adapter, PortContext* port,
                                   const uint8_t flags[6], uint32_t wpsVersionsEnabled);
// The group capability from the OS's flags for bits 1, 3, 4, 5, 6 and 7,
// and the client limit of a group-owner port.
void NdisWdiSetP2pGroupOwnerCapability(AdapterContext* adapter, PortContext* port,
                                       const uint8_t flags[6], uint32_t maximumGroupLimit);
// The secondary device types (WDI order) kept in the order of the P2P
// attribute; the old list stays when the copy cannot be allocated.
NTSTATUS NdisWdiSetP2pSecondaryDeviceTypeList(AdapterContext* adapter, PortContext* port,
                                              const uint8_t* types, uint32_t count);
// The start-AP task's group-owner start: on a station, Wi-Fi Direct device,
// group-owner or client port the group owner starts (its status); on an
// access-point port or one of no type 0xC0010017; STATUS_UNSUCCESSFUL
// without a port.
NTSTATUS NdisWdiSetOidDot11WfdStartGoRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request);
