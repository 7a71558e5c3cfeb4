// The WPS provisioning state of a Wi-Fi Direct port: the default
// configuration method, the session information of a group formation and
// the start of the WPS walk, with the trace names of methods and device
// password ids.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

uint16_t P2pDefaultConfigMethod(AdapterContext* adapter, PortContext* port);
void P2pWpsReset(AdapterContext* adapter, PortContext* port);
// kind: 1 group owner (registrar), 2 client (enrollee).
void P2pWpsStartInfo(AdapterContext* adapter, PortContext* port, uint8_t kind);
void P2pSetWps(AdapterContext* adapter, PortContext* port);

const char* decodeP2pConfigMethod(uint32_t value);
const char* decodeP2pDevPassId(uint32_t value);
