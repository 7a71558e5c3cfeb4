// The group owner's start and stop: the role behind the OS's soft access
// point. The start runs on the channel the tool's preferred channel list
// names when that list is on, else on the channel the start-AP task gave
// the port; it asks the firmware for that channel, and
// when the channel is granted loads the BSS, the station-record clean-up,
// the beacon template, the power-management notice and the radio link into
// the firmware and completes the task. The stop takes all of it out again.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The channel the preferred list names for a group owner: the channel the
// last scan recorded as best, else the 5 GHz list's first channel (its
// second when the first is 165 and there is another), else the 2.4 GHz
// list's first. Only channels of the current channel list that need no
// radar detection count. False when the list is off or names none.
bool P2pGetGoBestPreferredChannel(AdapterContext* adapter, uint8_t* channel, uint8_t* phyMode);

// Runs P2pMsStartGo for a first start.
NTSTATUS P2pMsStartGOReq(AdapterContext* adapter, PortContext* port);
// 0 when the channel was asked for (the task completes in the grant
// callback or when the grant does not come in time);
// STATUS_INVALID_DEVICE_STATE for a port that is not an idle group owner
// or when no usable channel is left; STATUS_NDIS_DOT11_POWER_STATE_INVALID
// with the radio off. The group's channel is one of the current channel
// list that needs no radar detection.
NTSTATUS P2pMsStartGo(AdapterContext* adapter, PortContext* port, uint8_t restart);
// The channel-grant callback (context: the port): the BSS, beacon and
// power-management commands, then the OS's completion with success, or
// with the failing command's status once the group is taken down again.
void P2pMsStartGoHdlr(void* port, uint32_t argument);
// The start's wait for its grant ran out: the group is taken down and the
// OS's task completes with STATUS_IO_TIMEOUT (nothing when the grant came).
void P2pMsStartGoTimeout(AdapterContext* adapter, PortContext* port);
// Ends a restart on the new channel after a channel switch: BSS
// information, beacon, power-management notice, radio link; transmission
// held for the switch resumes when all succeed.
NTSTATUS P2pMsEcsaGoHdlr(AdapterContext* adapter, PortContext* port);
// Tears the group down: beacons, power management, station records and
// the network leave the firmware.
void P2pMsStopGo(AdapterContext* adapter, PortContext* port);

// After a reset of the firmware, which forgot the group: a running owner is
// loaded again on its channel with its settings (BSS, beacon, power
// management, radio link) and beacons again; its clients, whose records and
// keys went with the firmware, are let go (the OS hears each disassociation
// once) so that they join again with fresh keys. An owner that cannot be
// loaded again is taken down and the OS told it stopped. Nothing for a port
// that runs no group. Control thread.
void P2pMsRestoreGoAfterReset(AdapterContext* adapter, PortContext* port);

// The station link moved to newChannel: a running group owner that follows
// it announces the switch in its beacons (channel switch, extended channel
// switch, wide bandwidth) for three beacon periods, holding transmission.
// True when a switch was started.
bool P2pGoStartChannelSwitch(AdapterContext* adapter, uint8_t newChannel);
// The announced switch is done: the owner restarts on the new channel
// (held back by 25 ms while frames still wait to be sent, at most twice).
void P2pMsHandleEcsaChSwitch(AdapterContext* adapter, PortContext* port);
// The firmware's channel-switch-done report for the owner: the restart is
// posted to the command thread with the 300 ms safety net armed; a second
// report only rebuilds the beacon.
void P2pGoCsaDone(AdapterContext* adapter, PortContext* port);
// The safety net: while frames still wait, transmission stays held for at
// most two more 300 ms periods, then resumes whatever the restart did.
void P2pEcsaSwitchTimeout(AdapterContext* adapter, PortContext* port);
