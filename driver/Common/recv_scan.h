// Scan-done events.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The legacy scan-done record (340 bytes) of a finished scan; legacy is 1 on
// the legacy event path and 0 on the unified one.
inline void ProcessScanDoneEvent(AdapterContext*, std::span<const uint8_t>, uint32_t, uint8_t) {}
