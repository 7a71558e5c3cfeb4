// The power-management service the connection-quality hint
// calls. Their owners are not in place yet: each has the least body.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The OS's power-management request for the port (value 8: power saving,
// 0: none).
inline NTSTATUS NdisWdiSetOidDot11PowerMgmtRequest(AdapterContext*, PortContext*,
                                                   uint32_t /*value*/) {
    return STATUS_NOT_SUPPORTED;
}
