// The group owner's start and stop: the role behind the OS's soft access
// point. The start chooses nothing by itself yet: it runs on the channel
// the start-AP task gave the port, asks the firmware for that channel, and
// when the channel is granted loads the BSS, the station-record clean-up,
// the beacon template, the power-management notice and the radio link into
// the firmware and completes the task. The stop takes all of it out again.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Runs P2pMsStartGo for a first start.
NTSTATUS P2pMsStartGOReq(AdapterContext* adapter, PortContext* port);
// 0 when the channel was asked for (the task completes in the grant
// callback); STATUS_INVALID_DEVICE_STATE for a port that is not an idle
// group owner; STATUS_NDIS_DOT11_POWER_STATE_INVALID with the radio off.
NTSTATUS P2pMsStartGo(AdapterContext* adapter, PortContext* port, uint8_t restart);
// The channel-grant callback (context: the port).
void P2pMsStartGoHdlr(void* port, uint32_t argument);
// Tears the group down: beacons, power management, station records and
// the network leave the firmware.
void P2pMsStopGo(AdapterContext* adapter, PortContext* port);
