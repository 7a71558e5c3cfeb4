// Channel-plan records of the regulatory domain: one channel range, one
// country's enabled ranges, and a plan for a set of countries.
#pragma once
#include <cstdint>

inline constexpr uint32_t DOMAIN_SUBBAND_SLOTS = 12;

struct DomainSubband {
    uint8_t OperatingClass = 0;
    uint8_t Band = 0;  // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz, 0 = empty slot
    uint8_t ChannelStep = 0;
    uint8_t FirstChannel = 0;
    uint8_t ChannelCount = 0;
    uint8_t Reserved = 0;
    uint16_t ChannelFlags = 0;  // 0x2 passive scan only, 0x8 radar detection
};

struct DomainCountryOverride {
    uint16_t CountryCode = 0;  // first letter * 256 + second letter
    uint8_t SlotEnabled[DOMAIN_SUBBAND_SLOTS] = {};
};

struct DomainGroup {
    const uint16_t* CountryList = nullptr;
    uint32_t CountryCount = 0;
    uint32_t OverrideCount = 0;
    const DomainCountryOverride* Overrides = nullptr;
    DomainSubband Subbands[DOMAIN_SUBBAND_SLOTS] = {};
};
