// A client's power-save transitions and PS-Poll frames as the access
// point's receive path reports them.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// A client's power-management bit changed: the entry of the WLAN index
// (when it belongs to the address) takes the new state and the time; the
// previous state (0 without an entry).
uint8_t APPsIndicate(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                     uint8_t wlanIndex, uint64_t time, uint8_t psBit);
// A PS-Poll from the transmitter with its association id.
void ApDataHandleRxPsPoll(AdapterContext* adapter, const uint8_t transmitter[6],
                          uint16_t associationId, uint8_t flag);
