// Regulatory services the adapter core reads: the adapter's channel list and
// the per-index entry reset.
#pragma once
#include <cstdint>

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
inline void rlmDomainReadSingleSkuFile(AdapterContext*) {}
inline void rlmDomainFreeSkuFile(AdapterContext*) {}
inline void DomainConfigureDomainInfo(AdapterContext*, PortContext*) {}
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

// 6 GHz power limits and the 6 GHz enhancement settings of a join, and the
// maximum transmit power from the country and power-constraint elements:
// nothing is sent or changed until the power-limit support is in place.
inline NTSTATUS rlmDomainSendPwrLimitCmd_6GOnly(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
inline void rlmConfig6GEnhanceRegistry(AdapterContext*) {}
inline void rlmRefine6GEnhanceUnderSar(AdapterContext*, PortContext*) {}
inline void rlmControl6GRaTestMode(AdapterContext*) {}
inline uint8_t MDSMCalculateMaxTxPower(AdapterContext*, uint8_t /*countryMax*/,
                                       uint8_t /*constraint*/) {
    return 0;
}
