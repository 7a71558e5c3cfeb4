// The group owner's side of a group the driver formed itself: its start on
// the group port, its notice of absence and opportunistic power save, its
// channel, its default HT settings and the removal of one client. The
// owner's channel and absence code own these; the formation code calls
// them through this header.
#pragma once
#include <cstdint>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/platform/ndiscommon/adapter.h"

// Starts the group owner on the group port: own address as BSSID and
// group-owner address, WPA2 with CCMP, the group SSID, sub-state 3 and the
// beacon on the port's channel.
void P2pStartGoOnPort(AdapterContext* adapter, PortContext* port);
// Forgets one client of the group owner.
void GoRemoveP2pClient(AdapterContext* adapter, PortContext* port, const uint8_t* address);
