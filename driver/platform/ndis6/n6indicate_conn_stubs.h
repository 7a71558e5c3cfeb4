// The NDIS 6 connection indications behind the platform's sequence guard:
// association start and result, connection completion, link quality and
// link speed. Until they are in place each does nothing and reports
// STATUS_NOT_SUPPORTED where a status is asked for.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline void N6PlatformIndicateAssociationStart(AdapterContext*, PortContext*, const BssEntry*,
                                               uint8_t /*forceNative*/, uint32_t /*caller*/) {}
inline NDIS_STATUS N6PlatformIndicateAssociationCompletion(AdapterContext*, PortContext*,
                                                           uint32_t /*dot11Status*/,
                                                           uint32_t /*caller*/) {
    return STATUS_NOT_SUPPORTED;
}
inline bool N6PlatformIndicateLinkQuality(AdapterContext*, uint32_t /*portIndex*/) { return false; }
inline bool N6PlatformIndicateNewLinkSpeedLinkUp(AdapterContext*, uint32_t /*portIndex*/) {
    return false;
}
inline bool N6PlatformIndicatePeriodicLinkSpeed(AdapterContext*, uint32_t /*portIndex*/) {
    return false;
}
