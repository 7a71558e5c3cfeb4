// The firmware BSS slots of the ports, the widest bandwidth a port may use
// in each band, the port's WMM parameters and the interop AP lookup.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr int BSS_SLOT_NONE = -1;

void cnmInitBssInfo(AdapterContext* adapter);
// The port's slot (its BSS index), or BSS_SLOT_NONE.
int cnmInitAndGetBssIndexForPort(AdapterContext* adapter, PortContext* port, uint8_t bssType,
                                 bool devicePort);
// The port-creation form: BSS type 1, the device flag from the port type.
inline int cnmInitAndGetBssIndexForPort(AdapterContext* adapter, PortContext* port) {
    return cnmInitAndGetBssIndexForPort(adapter, port, 1, port->PortType == PORT_TYPE_P2P_DEVICE);
}
void cnmFreeBssInfo(AdapterContext* adapter, int slot);
// Frees the slot the port holds, if any.
void cnmFreeBssInfo(AdapterContext* adapter, PortContext* port);

uint8_t cnmGetBssMaxBw(AdapterContext* adapter, PortContext* port, uint32_t band);

void AsicSetEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm* edca, bool enable);

// The HT protection of the port's peer from the AP's HT operation body
// (22 bytes) or, without one, from the last values; 0 when the port has no
// peer of its role, else 1.
uint32_t AsicUpdateProtect(AdapterContext* adapter, PortContext* port, const uint8_t* htOperation,
                           uint8_t rtsRequest, uint8_t clearRts);

uint32_t IotApTableLookup(AdapterContext* adapter, PortContext* port);
