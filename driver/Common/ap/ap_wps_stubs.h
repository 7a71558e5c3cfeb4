// The size of the WSC element the station's probe requests carry (two
// elements when the test switch splits it).
#pragma once
#include <cstdint>

inline constexpr uint32_t WSC_PROBE_REQ_IE_MAX = 257;
