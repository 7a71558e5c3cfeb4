// Regulatory services the adapter core reads: the adapter's channel list and
// the per-index entry reset.
#pragma once
#include <cstdint>
#include <string_view>

#include "os/status.h"

struct AdapterContext;

// Copies up to capacity channel numbers of the adapter's channel list, in
// list order; returns how many were copied. Empty until the first
// DomainGetDomainInfo (driver/Common/rlm/rlm_domain.h).
uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels, uint32_t capacity);

inline void rlmWlanIdxEntryReset(AdapterContext*, uint32_t /*portNumber*/) {}

// The platform SAR sensor: true with its current value while the sensor
// object is open. Never open until the platform SAR support is in place.
inline bool rlmSarSensorValue(AdapterContext*, uint32_t* /*value*/) { return false; }

struct PortContext;
// Platform firmware tables, SAR and power-limit data: nothing is read until
// the regulatory and SAR support is in place; the calls succeed empty.
inline void SmBiosGetSysInfo(AdapterContext*, char (*/*strings*/)[64], uint32_t /*count*/) {}
inline uint8_t SarGetBrixEthMode(AdapterContext*) { return 0; }
inline void SarGetSarPwrTbl(AdapterContext*) {}
inline void SarOpenSensorObject(AdapterContext*) {}
inline void SarCloseSensorObject(AdapterContext*) {}
inline void SmBiosSarOpenObject(AdapterContext*) {}
inline void SmBiosReleaseObject(AdapterContext*) {}
// Applies the adapter's country: for now its power limits alone
// (driver/Common/zqcmd_pwrlimit.h); the domain command and the 6 GHz rules
// join them under the same regulatory gate.
NTSTATUS rlmDomainApplyCountryPwrLimits(AdapterContext* adapter);
inline void DomainConfigureDomainInfo(AdapterContext* adapter, PortContext*) {
    rlmDomainApplyCountryPwrLimits(adapter);
}
// The country voted by the repository's beacons; 0 (no decision) until the
// country decision is in place.
inline uint16_t DomainCountryDecisionByBcn(AdapterContext*) { return 0; }
inline bool SarAcpiPcieSwitchFlag(AdapterContext*) { return false; }
// The platform firmware's D3cold switches: the AD3C enable byte and the
// ZQFG feature list. Absent (0, empty) until the ACPI tables are read; tests
// may install values.
using AcpiD3SwitchesFn = void (*)(AdapterContext* adapter, uint8_t* ad3cEnable, uint8_t* features,
                                  uint32_t* count, uint32_t capacity);
inline AcpiD3SwitchesFn gAcpiD3Switches = nullptr;
inline void AcpiReadD3Switches(AdapterContext* adapter, uint8_t* ad3cEnable, uint8_t* features,
                               uint32_t* count, uint32_t capacity) {
    *ad3cEnable = 0;
    *count = 0;
    if (gAcpiD3Switches != nullptr) gAcpiD3Switches(adapter, ad3cEnable, features, count, capacity);
    if (*count > capacity) *count = capacity;
}

// The AFC power table of 6 GHz standard-power operation
// (driver/Common/rlm/rlm_afc.cpp): every group unset with its name and
// offset, and every group at base + its offset.
bool AFCArrayInit(AdapterContext* adapter);
bool SetAllAFCPwrBuffer(AdapterContext* adapter, uint8_t base);

// The platform's limits on transmit power that the power-limit parser
// applies: antenna-gain compensation, the SAR table and the ZQPL table, and
// the AFC value of a 6 GHz rate group. None applies (values unchanged, no
// limit) until the platform power tables and AFC support are in place.
inline int8_t AnntenaGainGetPwrLimit(AdapterContext*, uint8_t /*channel*/, int8_t value) {
    return value;
}
inline int8_t AnntenaGainGetPwrLimit_6G(AdapterContext*, uint8_t /*channel*/, int8_t value) {
    return value;
}
inline bool SarGetSarTablePowerLimit(AdapterContext*, uint8_t /*channel*/, uint8_t* /*limit*/) {
    return false;
}
inline bool SarGetSarTablePowerLimit_6G(AdapterContext*, uint8_t /*channel*/, uint8_t* /*limit*/) {
    return false;
}
inline bool SarGetTablePwrLimit(AdapterContext*, uint8_t /*channel*/, uint8_t* /*limit*/) {
    return false;
}
inline bool SarGetTablePwrLimitEx(AdapterContext*, uint8_t /*channel*/, uint32_t /*group*/,
                                  uint8_t /*sixG*/, uint8_t* /*limit*/) {
    return false;
}
inline bool AFCPowerValuesGetForAMod(AdapterContext*, std::string_view /*group*/,
                                     uint8_t* /*limit*/) {
    return false;
}
// Whether the platform asks for the newer CN power rules; the SAR state the
// parser follows (1: the SAR table limits apply). Neither until the
// platform tables and the time-averaged SAR decision are in place.
inline bool SarPlatformNewCnRules(AdapterContext*) { return false; }
inline uint8_t SarDecideState(AdapterContext*) { return 0; }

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
