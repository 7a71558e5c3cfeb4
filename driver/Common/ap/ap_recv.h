// What an access-point or group-owner port takes from the receive ring
// before its data path is in place: the management frames clients send to
// its BSS go to the MLME's access-point machines; everything else goes back
// to its pool.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"

// Both take the packet over.
void OspreyApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                const int8_t signal[3]);
void Varna3xApDataCommonRxPacket(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                                 const int8_t signal[3]);
