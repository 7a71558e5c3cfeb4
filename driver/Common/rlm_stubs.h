// Regulatory services the adapter core reads: the adapter's channel list and
// the per-index entry reset.
#pragma once
#include <cstdint>

struct AdapterContext;

// Copies up to capacity channel numbers of the adapter's channel list, in
// list order; returns how many were copied. Empty until the first
// DomainGetDomainInfo (driver/Common/rlm/rlm_domain.h).
uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels, uint32_t capacity);

inline void rlmWlanIdxEntryReset(AdapterContext*, uint32_t /*portNumber*/) {}

// The platform SAR sensor: true with its current value while the sensor
// object is open. Never open until the platform SAR support is in place.
inline bool rlmSarSensorValue(AdapterContext*, uint32_t* /*value*/) { return false; }
