// Translation between the OS's operation-mode values and the driver's
// internal operation modes; the meaning of the OS values changes at NDIS 6.40.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t kNdisVersion640 = 0x00060028;

// The driver's operation mode for an OS value, or 0 when it has none.
uint32_t NdisWdiGetQvoOpModeValue(AdapterContext* adapter, uint32_t osOpMode);
// The OS value for a driver operation mode, or 0.
uint32_t NdisWdiGetOpModeValue(AdapterContext* adapter, uint32_t opMode);
