// Indications of the data path to the OS: batches of received frames are
// queued per port and announced with the OS's in-order receive indication.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_FIRST = 1;
inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_NEXT = 0;
inline constexpr uint32_t WDI_RX_INDICATION_LEVEL_FIPS = 0x80000000;

// Announces a chain of `count` received frames of port `portIndex`.
void PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                   uint32_t portIndex, uint32_t count);
void N6PlatformIndicateRecvPktToNdis(AdapterContext* adapter, NET_BUFFER_LIST* first,
                                     uint32_t portIndex, uint32_t count);
// Received frames the OS holds (announced and not yet given back).
uint32_t N6PlatformRxFramesHeldByOs(AdapterContext* adapter);
