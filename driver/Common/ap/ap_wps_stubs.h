// The Wi-Fi Protected Setup elements the station's frames carry; until the
// WPS state of a port is kept, nothing is written.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t WSC_PROBE_REQ_IE_MAX = 257;

// The WSC element of a probe request (short form when shortForm is set).
inline void WscMakeProbeReqIE(AdapterContext*, PortContext*, uint8_t /*shortForm*/,
                              std::span<uint8_t> /*out*/, uint16_t* length) {
    if (length != nullptr) *length = 0;
}
