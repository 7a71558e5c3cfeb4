// The platform's limits on transmit power, read from the tables bring-up
// kept in SarPlatformTables: the SAR limit of a channel in the current
// sensor mode, capped and offset by the country's geographic set; the
// per-channel ZQPL table; the antenna-gain compensation; and the
// per-country switches for antenna gain, 6 GHz standard power and
// time-averaged SAR. No getter evaluates an ACPI method. Each returns
// whether it produced a value and writes its output only then.
#pragma once
#include <cstdint>

struct AdapterContext;

// SAR limit of a 2.4 or 5 GHz channel.
bool SarGetSarTablePowerLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit);
// SAR limit of a 6 GHz channel (the long table form, present with ZQCL).
bool SarGetSarTablePowerLimit_6G(AdapterContext* adapter, uint8_t channel, uint8_t* limit);
// The 1-based geographic set of the adapter's country for the ZQGS version.
void SarVersionCountryMapping(AdapterContext* adapter);
// ZQPL: channel and limit entries (mode 0), or channel, section and limit
// entries (mode 1; sixG 1 takes only section-1 entries, 0 only the others).
bool SarGetTablePwrLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit);
bool SarGetTablePwrLimitEx(AdapterContext* adapter, uint8_t channel, uint32_t section,
                           uint8_t sixG, uint8_t* limit);
// Whether antenna-gain compensation applies in the adapter's country, and
// the compensation itself: raises *limit by how much the chip's antenna
// gain exceeds the platform's for the channel's range.
bool AnntenaGainSupportOrNot(AdapterContext* adapter);
bool AnntenaGainGetPwrLimit(AdapterContext* adapter, uint8_t channel, uint8_t* limit);
bool AnntenaGainGetPwrLimit_6G(AdapterContext* adapter, uint8_t channel, uint8_t* limit);
// Whether the platform allows 6 GHz standard power in a country (first
// letter * 256 + second).
bool StandardPowerSupportOrNot(AdapterContext* adapter, uint16_t countryCode);
// Whether the platform enables time-averaged SAR in the adapter's country.
bool TASarSupportOrNot(AdapterContext* adapter);

// The platform's feature switches bring-up read from ZQFG: code 4 asks for the
// PCIe switch on Heron whatever the processor, code 8 for the newer CN power
// rules (the power-limit section letter "C").
bool SarAcpiPcieSwitchFlag(const AdapterContext* adapter);
bool SarPlatformNewCnRules(const AdapterContext* adapter);
