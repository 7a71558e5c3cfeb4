// Multi-channel services the join's beacon calls; until they are in place
// each does nothing.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Records the centre channel of the join for multi-channel operation.
inline void MultiChannelSetCentralCh(AdapterContext*, PortContext*, uint8_t /*centre*/,
                                     uint8_t /*secondaryOffset*/, uint8_t /*support40*/) {}
