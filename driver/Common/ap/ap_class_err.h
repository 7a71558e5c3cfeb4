// The class-2/3 check of a data frame an access point received: whether its
// sender may send data at all (associated), and the reaction to one that
// may not.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// True when the frame must be dropped. header: the frame's 802.11 header
// (at least 24 bytes).
bool ApDataCheckClass2Class3Error(AdapterContext* adapter, PortContext* port, uint32_t wlanIndex,
                                  const uint8_t* header);
