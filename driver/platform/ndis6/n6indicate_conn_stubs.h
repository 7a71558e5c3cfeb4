// The NDIS 6 link indications behind the platform's indication layer: link
// quality and link speed. Until they are in place each reports no change.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline bool N6PlatformIndicateLinkQuality(AdapterContext*, uint32_t /*portIndex*/) { return false; }
inline bool N6PlatformIndicateNewLinkSpeedLinkUp(AdapterContext*, uint32_t /*portIndex*/) {
    return false;
}
inline bool N6PlatformIndicatePeriodicLinkSpeed(AdapterContext*, uint32_t /*portIndex*/) {
    return false;
}
