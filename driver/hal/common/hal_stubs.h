// Chip-profile operations and constants used by the adapter core, reached
// through small forwarders: an empty operation slot answers
// STATUS_NOT_SUPPORTED (or leaves the output alone).
#pragma once
#include <cstdint>

#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/adapter.h"

// The chip's low-power initialisation.
inline NTSTATUS HalChipLowPowerEnableInit(AdapterContext* adapter) {
    if (adapter->ChipOps.LowPowerEnableInit == nullptr) return STATUS_NOT_SUPPORTED;
    adapter->ChipOps.LowPowerEnableInit(adapter);
    return STATUS_SUCCESS;
}

// The chip's station-record option mask and length capability; not
// supported until a chip profile is installed.
inline NTSTATUS HalChipStaRecCaps(AdapterContext* adapter, uint8_t* optionMask,
                                  uint32_t* lengthCap) {
    if (adapter->ChipInfo.FwRamImageName == nullptr) return STATUS_NOT_SUPPORTED;
    *optionMask = static_cast<uint8_t>(adapter->ChipInfo.StaRecOptionMask);
    *lengthCap = adapter->ChipInfo.StaRecLenCap;
    return STATUS_SUCCESS;
}

// Resets the factory-calibration cache.
inline void HalFactCalCacheReset(AdapterContext* adapter) { factCalResetCache(adapter); }

// PhyCfgWord writers for the port defaults.
inline void HalPhyCfgWriteBw(AdapterContext* a, uint32_t* w, uint32_t v) { WRITE_PHY_CFG_BW(a, w, v); }
inline void HalPhyCfgWriteMcs(AdapterContext* a, uint32_t* w, uint32_t v) { WRITE_PHY_CFG_MCS(a, w, v); }
inline void HalPhyCfgWriteSgi(AdapterContext* a, uint32_t* w, uint32_t v) {
    WRITE_PHY_CFG_SHORT_GI(a, w, v);
}
inline void HalPhyCfgWriteStbc(AdapterContext* a, uint32_t* w, uint32_t v) {
    WRITE_PHY_CFG_STBC(a, w, v);
}
