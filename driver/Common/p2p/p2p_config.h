// A Wi-Fi Direct port's defaults, the names of the port and peer states,
// and trace dumps of the tables.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr char P2P_DEFAULT_DEVICE_NAME[] = "Tarvin-P2P";
inline constexpr char P2P_GROUP_SSID_PREFIX[] = "DIRECT-";

// Gives the port its Wi-Fi Direct defaults; on a device port (operation
// mode 8) also empties the group, discovery and credential tables.
void P2pUserConfigInit(AdapterContext* adapter, PortContext* port);

// Names of a port's discovery, connect and task-model states (low byte).
const char* decodeP2pState(uint32_t value);
// Names of a peer's state in the group table.
const char* decodeP2pClientState(uint32_t value);

void P2PPrintDiscoEntry(AdapterContext* adapter, uint32_t index);
void P2PPrintGroupEntry(AdapterContext* adapter, uint32_t index);
void P2PPrintState(AdapterContext* adapter);
void P2PPrintStateOfPort(AdapterContext* adapter, PortContext* port);
