// Regulatory services the adapter core reads: the adapter's channel list and
// the per-index entry reset.
#pragma once
#include <cstdint>
#include <string_view>

#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "os/status.h"

struct AdapterContext;

// Copies up to capacity channel numbers of the adapter's channel list, in
// list order; returns how many were copied. Empty until the first
// DomainGetDomainInfo (driver/Common/rlm/rlm_domain.h).
uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels, uint32_t capacity);

inline void rlmWlanIdxEntryReset(AdapterContext*, uint32_t /*portNumber*/) {}


struct PortContext;
// The PCIe switch flag of the platform: none until it is read.
inline bool SarAcpiPcieSwitchFlag(AdapterContext*) { return false; }
// The AFC power table of 6 GHz standard-power operation
// (driver/Common/rlm/rlm_afc.cpp): every group unset with its name and
// offset, and every group at base + its offset.
bool AFCArrayInit(AdapterContext* adapter);
bool SetAllAFCPwrBuffer(AdapterContext* adapter, uint8_t base);

// The AFC value of a 6 GHz rate group: none until the AFC support is in
// place.
inline bool AFCPowerValuesGetForAMod(AdapterContext*, std::string_view /*group*/,
                                     uint8_t* /*limit*/) {
    return false;
}
// Whether the platform asks for the newer CN power rules: not until the
// platform's feature codes reach the power-limit entry.
inline bool SarPlatformNewCnRules(AdapterContext*) { return false; }

// 6 GHz power limits and the 6 GHz enhancement settings of a join, and the
// maximum transmit power from the country and power-constraint elements:
// nothing is sent or changed until the power-limit support is in place.
NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext* adapter);
inline void rlmConfig6GEnhanceRegistry(AdapterContext*) {}
inline void rlmRefine6GEnhanceUnderSar(AdapterContext*, PortContext*) {}
inline void rlmControl6GRaTestMode(AdapterContext*) {}
inline uint8_t MDSMCalculateMaxTxPower(AdapterContext*, uint8_t /*countryMax*/,
                                       uint8_t /*constraint*/) {
    return 0;
}
