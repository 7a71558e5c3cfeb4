// The channel plan of the adapter's country and the channel list expanded
// from it: built-in 2.4/5 GHz groups with per-country rows, the 5.9 GHz
// addition and the per-chip 6 GHz groups, gated by the platform's
// regulatory data.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// A country as the tables hold it: first letter * 256 + second letter.
constexpr uint16_t DomainCountryCode(char first, char second) {
    return static_cast<uint16_t>(static_cast<uint8_t>(first) << 8 | static_cast<uint8_t>(second));
}
inline constexpr uint16_t kDomainWorldCode = DomainCountryCode('D', 'F');

// Sets the adapter's country (two ASCII letters, upper case); the plan
// follows at the next DomainGetDomainInfo. The operating country of the
// configuration follows it.
void rlmDomainSetCountry(AdapterContext* adapter, char first, char second);
// Copies up to capacity channel numbers of the adapter's channel list, in
// list order; returns how many were copied. Empty until the first
// DomainGetDomainInfo.
uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels, uint32_t capacity);
bool DomainIsCountryLetters(char first, char second);
// At bring-up: the operating country the configuration gave becomes the
// regulatory country (the built-in default names US; anything that is not
// two letters the world plan).
void rlmDomainInitCountry(AdapterContext* adapter);
// The platform's country (outside input: two capital letters or nothing).
void DomainSetPlatformCountry(AdapterContext* adapter, char first, char second);
// The platform's regulatory enable data: the ZQCL answer (its 6 GHz and
// 5.9 GHz modes and bitmaps) and whether ZQFG names the code 0.
void DomainSetPlatformRegulatory(AdapterContext* adapter, std::span<const uint8_t> zqcl,
                                 uint8_t zqclValid, uint8_t zqfgCode0);
// Appends the country codes of the chip's 6 GHz groups of reply's
// category (0: groups 1 and 2, 1: groups 3 and 4), at most 200 in all.
void DomainGet6gCountryList(AdapterContext* adapter, Domain6gCountryList* reply);

// Rebuilds the plan, the channel list and the scan side's channel tables
// for the adapter's current country; returns the plan.
const DomainGroup* DomainGetDomainInfo(AdapterContext* adapter);
void DomainGetDomainInfo2g5g(AdapterContext* adapter, uint16_t countryCode);
void DomainGetDomainInfo59g(AdapterContext* adapter, uint16_t countryCode);
void DomainGetDomainInfo6g(AdapterContext* adapter, uint16_t countryCode);
// Whether the plan of country `to` would hold 6 GHz channels beyond those
// of country `from`, or 5.9 GHz channels `from` has none of, on this
// adapter (codes first letter * 256 + second).
bool DomainWidensUpperBands(AdapterContext* adapter, uint16_t from, uint16_t to);
uint8_t DomainGetBios59gSupport(AdapterContext* adapter, uint16_t countryCode);
uint8_t DomainGetBios6gSupport(AdapterContext* adapter, uint16_t countryCode);
// Bit of the platform's country bitmap that covers the country; 0 without
// a bitmap.
uint8_t DomainGetBiosCountrySupport(AdapterContext* adapter, uint16_t countryCode,
                                    const uint8_t* bitmap);
void DomainBuildChannelList(AdapterContext* adapter, PortContext* port);
// Entries of one band in the channel list: kind 1 2.4 GHz, 2 5 GHz, 5 6 GHz;
// any other kind 0.
uint8_t DomainGetChannelNumByBand(AdapterContext* adapter, uint32_t kind);
// Whether 6 GHz channels may be used on this adapter at all: a 6 GHz chip,
// firmware not 2.4 GHz-only and 6 GHz-capable, Config_6G bit 0, and a
// running NDIS above 6.85 unless Win10dis6G is 0.
bool DomainIs6gUsable(AdapterContext* adapter);
// Copies up to capacity entries of the published channel list; returns how
// many were copied.
uint32_t DomainCopyChannelList(AdapterContext* adapter, std::span<ChannelListEntry> out);
