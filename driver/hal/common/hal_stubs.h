// Forwarders to chip-profile operations and constants used by the adapter
// core. Each answers STATUS_NOT_SUPPORTED (or leaves its output alone), as
// for an empty operation slot.
#pragma once
#include <cstdint>

#include "os/status.h"

struct AdapterContext;

// The chip's low-power initialisation.
inline NTSTATUS HalChipLowPowerEnableInit(AdapterContext*) { return STATUS_NOT_SUPPORTED; }

// The chip's station-record option mask and length capability.
inline NTSTATUS HalChipStaRecCaps(AdapterContext*, uint8_t* /*optionMask*/,
                                  uint32_t* /*lengthCap*/) {
    return STATUS_NOT_SUPPORTED;
}

// Resets the factory-calibration cache.
inline void HalFactCalCacheReset(AdapterContext*) {}

// PhyCfgWord writers: bandwidth, MCS, short guard interval, STBC.
inline void HalPhyCfgWriteBw(uint32_t* /*word*/, uint32_t /*bw*/) {}
inline void HalPhyCfgWriteMcs(uint32_t* /*word*/, uint32_t /*mcs*/) {}
inline void HalPhyCfgWriteSgi(uint32_t* /*word*/, uint32_t /*sgi*/) {}
inline void HalPhyCfgWriteStbc(uint32_t* /*word*/, uint32_t /*stbc*/) {}
